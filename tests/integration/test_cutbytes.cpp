// The size images of --cut are the wizard's: the same photo set up through the windows
// with "自動で設定" and through the command line give the same files, byte for byte.
#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/windows.h"
#include "imaging/files.h"
#include "wizard/wizard.h"
#include "wizard/wizardwindow.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QComboBox>
#include <QDir>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace pictra;

namespace {

QPushButton *button(const char *name)
{
    AppWindow *w = Navigator::instance().window(Role::Wizard);
    return w ? w->findChild<QPushButton *>(QString::fromLatin1(name)) : nullptr;
}

void press(const char *name)
{
    QPushButton *b = button(name);
    QVERIFY2(b && b->isVisible() && b->isEnabled(), name);
    b->click();
    finishBackgroundWork();
}

} // namespace

class TestCutBytes : public QObject
{
    Q_OBJECT

private slots:
    void cutMatchesTheWizard_data();
    void cutMatchesTheWizard();
};

void TestCutBytes::cutMatchesTheWizard_data()
{
    QTest::addColumn<int>("document"); // index in the choice
    QTest::addColumn<QString>("key");
    QTest::newRow("general") << 0 << "general";
    QTest::newRow("passport") << 1 << "passport";
}

void TestCutBytes::cutMatchesTheWizard()
{
    QFETCH(int, document);
    QFETCH(QString, key);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    imaging::configureImageLimits();
    registerAppWindows();
    wizard::registerWindows();
    auto &nav = Navigator::instance();
    nav.setQuitHandler([] {});

    // The portrait as a JPEG: the sizes are JPEG encodes too.
    const QString title = QStringLiteral("写真.jpg");
    const QString source = env.home() + u'/' + title;
    auto portrait = imaging::loadImage(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QVERIFY(portrait);
    QVERIFY(imaging::saveImage(*portrait, source, 95));

    QVERIFY(nav.open(Role::Main));
    nav.open(Role::Wizard);
    finishBackgroundWork();
    fake->fileAnswers.push_back(source);
    press("Command2"); // 読込み
    press("Command1"); // OK
    press("Command7"); // 次へ: marking, the face searched
    QTRY_VERIFY_WITH_TIMEOUT(button("CommandAuto") && button("CommandAuto")->isVisible(), 60000);
    press("CommandAuto");
    auto *choice = nav.window(Role::Wizard)->findChild<QComboBox *>(QStringLiteral("documentChoice"));
    QVERIFY(choice && choice->isVisible());
    choice->setCurrentIndex(document);
    emit choice->activated(document);
    press("Command5"); // 次へ: the five sizes

    const QString out = env.home() + QStringLiteral("/cut");
    QVERIFY(QDir().mkpath(out));
    QProcess cut;
    cut.start(QStringLiteral(PICTRALITE_BINARY),
              {QStringLiteral("--cut"), source, QStringLiteral("--document"), key, QStringLiteral("--out"), out});
    QVERIFY(cut.waitForFinished(60000));
    QCOMPARE(cut.exitCode(), 0);
    for (const QChar code : kSizeCodes) {
        const QByteArray wizard = test::readAll(size_image_path(code, title));
        QVERIFY2(!wizard.isEmpty(), qPrintable(size_image_path(code, title)));
        QVERIFY2(test::readAll(QDir(out).filePath(code + title)) == wizard, qPrintable(QString(code)));
    }
    nav.close(Role::Wizard);
}

QTEST_MAIN(TestCutBytes)
#include "test_cutbytes.moc"
