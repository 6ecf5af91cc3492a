#include "app/progresswindow.h"

#include "app/controls.h"
#include "app/layout.h"
#include "app/windows.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpontaneKeyEvent>
#include <QTest>

using namespace pictra;

namespace {

ProgressWindow *openProgress()
{
    return qobject_cast<ProgressWindow *>(Navigator::instance().open(Role::Progress));
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

class TestForm6 : public QObject
{
    Q_OBJECT

private slots:
    void enterPressesStop_data();
    void enterPressesStop();
    void stopDoesNotClose();
    void reportIsShownAtOnce();
    void unitIsSizedToItsTextAtTheWindowFont();
    void onlyTheProgramClosesIt_data();
    void onlyTheProgramClosesIt();
};

void TestForm6::enterPressesStop_data()
{
    QTest::addColumn<bool>("focusOnButton");
    QTest::addColumn<int>("key");

    QTest::newRow("Return, focus on 中止") << true << int(Qt::Key_Return);
    QTest::newRow("keypad Enter, focus on 中止") << true << int(Qt::Key_Enter);
    QTest::newRow("Return, focus on the window") << false << int(Qt::Key_Return);
    QTest::newRow("keypad Enter, focus on the window") << false << int(Qt::Key_Enter);
}

void TestForm6::enterPressesStop()
{
    QFETCH(bool, focusOnButton);
    QFETCH(int, key);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    ProgressWindow *progress = openProgress();
    QVERIFY(progress);
    QVERIFY(QTest::qWaitForWindowActive(progress));
    auto *stop = progress->findChild<QPushButton *>(QStringLiteral("Command1"));
    QVERIFY(stop);
    if (focusOnButton) {
        stop->setFocus();
    } else {
        stop->clearFocus();
        progress->setFocus();
    }
    QTRY_COMPARE(QApplication::focusWidget() == stop, focusOnButton);

    QSignalSpy aborts(progress, &ProgressWindow::abortRequested);
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : progress;
    QTest::keyClick(target, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(aborts.size(), 1);
    // Any other key does not.
    QTest::keyClick(target, Qt::Key_A);
    QCOMPARE(aborts.size(), 1);
    QVERIFY(Navigator::instance().isLoaded(Role::Progress));
}

void TestForm6::stopDoesNotClose()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    ProgressWindow *progress = openProgress();
    QVERIFY(progress);
    QVERIFY(QTest::qWaitForWindowExposed(progress));
    QSignalSpy aborts(progress, &ProgressWindow::abortRequested);
    auto *stop = progress->findChild<QPushButton *>(QStringLiteral("Command1"));
    QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    QTest::mouseClick(stop, Qt::LeftButton, {}, stop->rect().center());
    QCOMPARE(aborts.size(), 2);
    QTest::qWait(20);
    QVERIFY(Navigator::instance().isLoaded(Role::Progress));
    QVERIFY(progress->isVisible());
}

void TestForm6::reportIsShownAtOnce()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    ProgressWindow *progress = openProgress();
    QVERIFY(progress);
    QVERIFY(QTest::qWaitForWindowExposed(progress));
    auto *label = progress->findChild<Label *>(QStringLiteral("Label1"));
    QVERIFY(label);
    QCOMPARE(progress->percentText(), QStringLiteral("Label1"));
    QCOMPARE(label->text(), QStringLiteral("Label1"));

    PaintCounter counter;
    label->installEventFilter(&counter);
    // Called from inside a file operation: the label is painted before it returns,
    // without the event loop running.
    progress->setPercent(37);
    QVERIFY(counter.paints > 0);
    QCOMPARE(label->text(), QStringLiteral("37"));
    progress->setPercent(100);
    QCOMPARE(label->text(), QStringLiteral("100"));
    QCOMPARE(progress->percentText(), QStringLiteral("100"));
    label->removeEventFilter(&counter);
}

void TestForm6::unitIsSizedToItsTextAtTheWindowFont()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    ProgressWindow *progress = openProgress();
    QVERIFY(progress);
    QVERIFY(QTest::qWaitForWindowExposed(progress));
    progress->grab();
    auto *unit = progress->findChild<Label *>(QStringLiteral("Label2"));
    QVERIFY(unit);
    QCOMPARE(unit->text(), QStringLiteral("％"));
    QCOMPARE(unit->font().pointSizeF(), progress->font().pointSizeF());
    QCOMPARE(unit->pos(), layout::rect(3480, 360, 0, 0).topLeft());
    const QRect ink = QFontMetrics(unit->font()).boundingRect(unit->text());
    QVERIFY2(unit->width() >= QFontMetrics(unit->font()).horizontalAdvance(unit->text())
                 && unit->height() >= ink.height(),
             qPrintable(QStringLiteral("%1x%2").arg(unit->width()).arg(unit->height())));
}

void TestForm6::onlyTheProgramClosesIt_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("closes");

    QTest::newRow("window system close request") << QStringLiteral("system") << false;
    QTest::newRow("navigator") << QStringLiteral("navigator") << true;
    QTest::newRow("finish") << QStringLiteral("finish") << true;
}

void TestForm6::onlyTheProgramClosesIt()
{
    QFETCH(QString, how);
    QFETCH(bool, closes);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    ProgressWindow *progress = openProgress();
    QVERIFY(progress);
    QVERIFY(QTest::qWaitForWindowExposed(progress));

    if (how == QLatin1String("system")) {
        // What Alt+F4 or the task bar's "close" delivers.
        QCloseEvent request;
        QSpontaneKeyEvent::setSpontaneous(&request);
        // notify() keeps the event spontaneous; sendEvent() would clear the mark.
        QCoreApplication::instance()->notify(progress, &request);
        QVERIFY(!request.isAccepted());
    } else if (how == QLatin1String("navigator")) {
        nav.close(Role::Progress);
    } else {
        progress->finish();
    }
    QCOMPARE(nav.isLoaded(Role::Progress), !closes);
    if (!closes)
        QVERIFY(progress->isVisible());
}

QTEST_MAIN(TestForm6)
#include "test_form6.moc"
