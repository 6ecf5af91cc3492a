#include "app/helpwindow.h"

#include "app/controls.h"
#include "app/windows.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QPushButton>
#include <QTest>

using namespace pictra;

class TestForm4 : public QObject
{
    Q_OBJECT

private slots:
    void closing_data();
    void closing();
    void addressesAsBuilt();
};

void TestForm4::closing_data()
{
    QTest::addColumn<bool>("mainOpen");
    QTest::addColumn<bool>("byButton"); // "閉じる", else the close box
    QTest::addColumn<bool>("mainEnabled"); // afterwards

    QTest::newRow("閉じる enables the main window") << true << true << true;
    QTest::newRow("close box only closes") << true << false << false;
    QTest::newRow("閉じる without a main window") << false << true << false;
}

void TestForm4::closing()
{
    QFETCH(bool, mainOpen);
    QFETCH(bool, byButton);
    QFETCH(bool, mainEnabled);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    AppWindow *main = mainOpen ? nav.open(Role::Main) : nullptr;
    if (main)
        main->setEnabled(false);
    AppWindow *help = nav.open(Role::Help);
    QVERIFY(help);
    QVERIFY(QTest::qWaitForWindowExposed(help));

    if (byButton) {
        auto *close = help->findChild<QPushButton *>(QStringLiteral("Command1"));
        QTest::mouseClick(close, Qt::LeftButton, {}, close->rect().center());
    } else {
        help->close();
    }
    QVERIFY(!nav.isLoaded(Role::Help));
    // The help window never creates the main window.
    QCOMPARE(nav.isLoaded(Role::Main), mainOpen);
    if (main) {
        QVERIFY(main->isVisible());
        QCOMPARE(main->isEnabled(), mainEnabled);
        QTest::qWait(20);
        QCOMPARE(quits, 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(quits, 1, 2000);
    }
}

void TestForm4::addressesAsBuilt()
{
    test::TestEnvironment env;
    registerAppWindows();
    AppWindow *help = Navigator::instance().open(Role::Help);
    QVERIFY(help);
    QCOMPARE(help->findChild<Label *>(QStringLiteral("Label2"))->text(), QString::fromUtf8(BUILT_CONTACT_EMAIL));
    const QString built = QString::fromUtf8(BUILT_MANUAL_URL);
    auto *manual = help->findChild<Label *>(QStringLiteral("Label4"));
    // Without a web address, the manual installed with the program, beside its other
    // documents.
    const QString installed = HelpWindow::installedManual();
    QCOMPARE(manual->text(), built.isEmpty() ? QStringLiteral("マニュアルを開く") : built);
    QVERIFY2(installed.endsWith(QStringLiteral("/share/doc/pictralite/manual/index.html")), qPrintable(installed));

    // A click opens it, and nothing else.
    test::FakePlatformGuard fake;
    QTest::mouseClick(manual, Qt::LeftButton);
    const QUrl expected = built.isEmpty() ? QUrl::fromLocalFile(installed) : QUrl(built);
    QCOMPARE(fake->openedDocuments, QList<QUrl>{expected});
    QVERIFY(fake->shown.isEmpty());
}

QTEST_MAIN(TestForm4)
#include "test_form4.moc"
