#include "app/background.h"
#include "app/mainwindow.h"

#include "app/controls.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"

#include "fakeplatform.h"
#include "shellfixture.h"
#include "testenvironment.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <unistd.h>

using namespace pictra;

namespace {

const QString kCaption = QStringLiteral("  PICTRA LITE    ぴたっと！証明写真印刷");

MainWindow *openMain()
{
    return qobject_cast<MainWindow *>(Navigator::instance().open(Role::Main));
}

template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

class TestForm1 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void firstRun();
    void nameLine_data();
    void nameLine();
    void picture_data();
    void picture();
    void unusableStoredTitleCountsAsNotSet();
    void leftoversOfKilledWritesSwept();
    void existingEntryIsKept_data();
    void existingEntryIsKept();
    void folderThatCannotBeCreated_data();
    void folderThatCannotBeCreated();
    void longNameKeepsTheLayout_data();
    void longNameKeepsTheLayout();
    void longSourcePathShowsItsEnds_data();
    void longSourcePathShowsItsEnds();
    void tabOrderAndFocus();
    void handsOver_data();
    void handsOver();
    void nameLineDoubleClickOpensNameEntry();
    void minimising_data();
    void minimising();
    void leavingClosesTheOthersAndEnds_data();
    void leavingClosesTheOthersAndEnds();
};

void TestForm1::initTestCase()
{
    layout::installFontSubstitutes();
}

void TestForm1::firstRun()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const QString home = env.home();
    QVERIFY(!QFileInfo::exists(home + QStringLiteral("/photo")));

    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(main->isVisible());
    QVERIFY(QFileInfo(home + QStringLiteral("/photo")).isDir());
    QVERIFY(QFileInfo(home + QStringLiteral("/photo2")).isDir());
    QCOMPARE(main->windowTitle(), kCaption);
    QCOMPARE(child<QLineEdit>(main, "Text1")->text(), QStringLiteral("ERR"));
    QCOMPARE(main->nameLine(), QStringLiteral("未設定"));
    QCOMPARE(child<Label>(main, "Label1")->text(), QStringLiteral("未設定"));
    QVERIFY(!child<PictureBox>(main, "Image1")->hasPicture());
    QVERIFY(child<PictureBox>(main, "Image1")->isVisible());
    QCOMPARE(Navigator::instance().session().title, QStringLiteral("ERR"));
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), home + QStringLiteral("/photo2/ERR"));
    QVERIFY(main->isEnabled());
    QVERIFY(fake->shown.isEmpty());
}

void TestForm1::nameLine_data()
{
    QTest::addColumn<QString>("key"); // under which the name is stored; empty: none
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    const QString own = QStringLiteral("/photo2/img001.jpg");
    QTest::newRow("never stored") << QString() << QString() << QStringLiteral("未設定");
    QTest::newRow("empty name shows empty") << own << QString() << QString();
    QTest::newRow("stored ERR is not set") << own << QStringLiteral("ERR") << QStringLiteral("未設定");
    QTest::newRow("err is a name") << own << QStringLiteral("err") << QStringLiteral("err");
    QTest::newRow("spaces kept") << own << QStringLiteral("　山田 花子 ") << QStringLiteral("　山田 花子 ");
    QTest::newRow("name of another photo")
        << QStringLiteral("/photo2/img002.jpg") << QStringLiteral("鈴木") << QStringLiteral("未設定");
}

void TestForm1::nameLine()
{
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(QStringLiteral("/media/card/img001.jpg"), QStringLiteral("img001.jpg")));
    if (!key.isEmpty())
        QVERIFY(write_setting(kSectionAlbumData, env.home() + key, stored));

    MainWindow *main = openMain();
    QVERIFY(main);
    QCOMPARE(main->nameLine(), shown);
    QCOMPARE(child<Label>(main, "Label1")->text(), shown);
    QCOMPARE(child<QLineEdit>(main, "Text1")->text(), QStringLiteral("/media/card/img001.jpg"));
    QCOMPARE(Navigator::instance().session().title, QStringLiteral("img001.jpg"));
}

void TestForm1::picture_data()
{
    QTest::addColumn<QString>("content"); // what lies at the working image path
    QTest::addColumn<bool>("shown");

    QTest::newRow("deleted working image") << QString() << false;
    QTest::newRow("png content under jpg name") << QStringLiteral("portrait") << true;
    QTest::newRow("not an image") << QStringLiteral("garbage") << false;
    QTest::newRow("empty file") << QStringLiteral("empty") << false;
}

void TestForm1::picture()
{
    QFETCH(QString, content);
    QFETCH(bool, shown);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(QStringLiteral("/media/card/img001.jpg"), QStringLiteral("img001.jpg")));
    const QString working = env.home() + QStringLiteral("/photo2/img001.jpg");
    QVERIFY(write_setting(kSectionAlbumData, working, QStringLiteral("山田")));
    if (content == QLatin1String("portrait"))
        QVERIFY(test::copyFixture(QStringLiteral("portrait-astronaut.png"), working));
    else if (content == QLatin1String("garbage"))
        QVERIFY(test::writeBytes(working, QByteArray(4096, '\x5a')));
    else if (content == QLatin1String("empty"))
        QVERIFY(test::writeBytes(working, QByteArray()));

    MainWindow *main = openMain();
    QVERIFY(main);
    // A file without a thumbnail is decoded on a worker.
    finishBackgroundWork();
    QCOMPARE(child<PictureBox>(main, "Image1")->hasPicture(), shown);
    QCOMPARE(main->nameLine(), QStringLiteral("山田"));
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), working);
    QVERIFY(main->isEnabled());
    QVERIFY(fake->shown.isEmpty());
}

void TestForm1::unusableStoredTitleCountsAsNotSet()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(QStringLiteral("/media/card/img001.jpg"), QStringLiteral("../../elsewhere/victim.jpg")));
    QVERIFY(test::copyFixture(QStringLiteral("portrait-astronaut.png"),
                              env.home() + QStringLiteral("/elsewhere/victim.jpg")));

    MainWindow *main = openMain();
    QVERIFY(main);
    QCOMPARE(Navigator::instance().session().title, QStringLiteral("ERR"));
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), env.home() + QStringLiteral("/photo2/ERR"));
    QVERIFY(!child<PictureBox>(main, "Image1")->hasPicture());
    QCOMPARE(main->nameLine(), QStringLiteral("未設定"));
}

void TestForm1::leftoversOfKilledWritesSwept()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const QString leftover = env.home() + QStringLiteral("/photo2/.pictra-k1ll3d.tmp");
    const QString photo = env.home() + QStringLiteral("/photo2/img001.jpg");
    for (const QString &file : {leftover, photo}) {
        QVERIFY(test::writeBytes(file, "half a photo"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    }
    QVERIFY(openMain());
    QVERIFY(!QFileInfo::exists(leftover));
    QVERIFY(QFileInfo::exists(photo));
}

void TestForm1::existingEntryIsKept_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");

    QTest::newRow("plain file named photo") << QStringLiteral("photo") << QStringLiteral("file");
    QTest::newRow("plain file named photo2") << QStringLiteral("photo2") << QStringLiteral("file");
    QTest::newRow("dangling link named photo") << QStringLiteral("photo") << QStringLiteral("link");
}

void TestForm1::existingEntryIsKept()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const QString entry = env.home() + QLatin1Char('/') + name;
    if (kind == QLatin1String("file"))
        QVERIFY(test::writeBytes(entry, QByteArrayLiteral("not a folder")));
    else
        QVERIFY(QFile::link(env.home() + QStringLiteral("/nowhere"), entry));

    QVERIFY(openMain());
    // The entry counts as existing: left as it was, and nothing to report.
    const QFileInfo info(entry);
    QVERIFY(!info.isDir());
    QCOMPARE(info.isSymLink(), kind == QLatin1String("link"));
    QVERIFY(fake->shown.isEmpty());
    for (const QString &other : {QStringLiteral("photo"), QStringLiteral("photo2")}) {
        if (other != name)
            QVERIFY(QFileInfo(env.home() + QLatin1Char('/') + other).isDir());
    }
}

void TestForm1::folderThatCannotBeCreated_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("home is a plain file") << QStringLiteral("file");
    QTest::newRow("read-only home") << QStringLiteral("readonly");
}

void TestForm1::folderThatCannotBeCreated()
{
    QFETCH(QString, how);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QString home = env.home();
    if (how == QLatin1String("file")) {
        home += QStringLiteral("/blocked");
        QVERIFY(test::writeBytes(home, QByteArrayLiteral("x")));
        qputenv("HOME", QFile::encodeName(home));
    } else {
        if (geteuid() == 0)
            QSKIP("permissions do not bind root");
        QVERIFY(QFile::setPermissions(home, QFile::ReadOwner | QFile::ExeOwner));
    }

    MainWindow *main = openMain();
    QFile::setPermissions(env.home(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QVERIFY(main);
    QVERIFY(main->isVisible());
    QVERIFY(main->isEnabled());
    QCOMPARE(main->windowTitle(), kCaption);
    QCOMPARE(main->nameLine(), QStringLiteral("未設定"));
    // One report naming both folders, with the alert sound.
    QCOMPARE(fake->shown.size(), 1);
    QVERIFY(fake->shown.first().beep);
    const QString text = fake->shown.first().text;
    QVERIFY2(text.startsWith(QStringLiteral("フォルダの作成に失敗しました。")), qPrintable(text));
    QVERIFY2(text.contains(home + QStringLiteral("/photo\n")), qPrintable(text));
    QVERIFY2(text.endsWith(home + QStringLiteral("/photo2")), qPrintable(text));
}

void TestForm1::longNameKeepsTheLayout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fits");

    QTest::newRow("short") << QStringLiteral("山田　花子") << true;
    QTest::newRow("long Japanese") << QString(300, QChar(u'名')) << false;
    QTest::newRow("long without spaces") << QString(400, QLatin1Char('W')) << false;
    QTest::newRow("line breaks") << QStringLiteral("山田\n花子\r\n様") << true;
}

void TestForm1::longNameKeepsTheLayout()
{
    QFETCH(QString, name);
    QFETCH(bool, fits);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(QStringLiteral("/a/p.jpg"), QStringLiteral("p.jpg")));
    QVERIFY(write_setting(kSectionAlbumData, working_image_path(QStringLiteral("p.jpg")), name));

    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto *line = child<Label>(main, "Label1");
    QCOMPARE(main->nameLine(), name);
    QCOMPARE(line->geometry(), layout::rect(480, 5640, 4095, 495));
    // Its height as designed; wide enough to hold the set-up frame (5160 + 3255 twips).
    QCOMPARE(main->size(), QSize(layout::px(8415) + layout::px(layout::kGrowMargin), layout::px(7620)));
    const QString shown = line->text();
    QVERIFY(!shown.contains(QLatin1Char('\n')));
    QVERIFY(line->fontMetrics().horizontalAdvance(shown) <= line->contentsRect().width());
    if (fits) {
        QCOMPARE(shown.size(), name.size());
        QVERIFY(line->toolTip().isEmpty());
    } else {
        QVERIFY(shown.size() < name.size());
        QVERIFY(shown.startsWith(name.left(3)));
        QCOMPARE(line->toolTip(), name);
    }
}

void TestForm1::longSourcePathShowsItsEnds_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fits");
    QTest::newRow("short") << QStringLiteral("/media/card/img001.jpg") << true;
    QTest::newRow("deep folders") << QStringLiteral(
        "/home/hanako/ピクチャ/2026年/家族旅行/北海道/証明写真用/img001.jpg")
                                  << false;
    QTest::newRow("long file name") << QStringLiteral("/p/") + QString(80, u'写') + QStringLiteral(".jpg") << false;
}

void TestForm1::longSourcePathShowsItsEnds()
{
    QFETCH(QString, path);
    QFETCH(bool, fits);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(test::storePhoto(path, title_of(path)));

    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto *box = child<PathBox>(main, "Text1");
    QVERIFY(!box->hasFocus());
    // The text stays the stored path; only what is shown is shortened.
    QCOMPARE(box->text(), path);
    const QString shown = box->shownText();
    QVERIFY(box->fontMetrics().horizontalAdvance(shown) <= box->contentsRect().width());
    if (fits) {
        QCOMPARE(shown, path);
        QVERIFY(box->toolTip().isEmpty());
        return;
    }
    QVERIFY2(shown.contains(u'…'), qPrintable(shown));
    QCOMPARE(shown.left(2), path.left(2));
    QCOMPARE(shown.right(3), path.right(3));
    QCOMPARE(box->toolTip(), path);
}

void TestForm1::tabOrderAndFocus()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowActive(main));
    QCOMPARE(QApplication::focusWidget(), child<QPushButton>(main, "Command3"));

    const char *order[] = {"Command4", "Text1", "Command5", "Command7", "Command3"};
    for (const char *name : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
    }
}

void TestForm1::handsOver_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("target");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<bool>("mainOpenDuring"); // the main window is still open while the target opens
    QTest::addColumn<int>("step"); // wizard_step while the target opens

    QTest::newRow("印刷") << QStringLiteral("Command3") << int(Role::PrintBySize) << true << false << 0;
    QTest::newRow("設定") << QStringLiteral("Command7") << int(Role::Wizard) << true << true << 5;
    QTest::newRow("印刷 without its window")
        << QStringLiteral("Command3") << int(Role::PrintBySize) << false << true << 0;
    QTest::newRow("設定 without its window") << QStringLiteral("Command7") << int(Role::Wizard) << false << true << 0;
}

void TestForm1::handsOver()
{
    QFETCH(QString, button);
    QFETCH(int, target);
    QFETCH(bool, registered);
    QFETCH(bool, mainOpenDuring);
    QFETCH(int, step);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    const Role role = Role(target);
    bool opened = false, mainDuring = false, waitDuring = false;
    WizardEntry stepDuring = WizardEntry::NotSet;
    if (registered) {
        nav.registerWindow(role, [&, role] {
            return new test::StandIn(role, [&] {
                opened = true;
                mainDuring = nav.isLoaded(Role::Main);
                waitDuring = nav.isLoaded(Role::Wait);
                stepDuring = nav.session().wizardEntry;
            });
        });
    }
    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto *b = main->findChild<QPushButton *>(button);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());

    if (registered) {
        QVERIFY(opened);
        QCOMPARE(mainDuring, mainOpenDuring);
        QVERIFY(waitDuring);
        QCOMPARE(stepDuring, test::wizardEntryOf(step));
        QVERIFY(nav.isLoaded(role));
        QVERIFY(!nav.isLoaded(Role::Main));
    } else {
        QVERIFY(nav.isLoaded(Role::Main));
        QVERIFY(main->isVisible());
        QVERIFY(!nav.isLoaded(Role::Wait));
        QCOMPARE(nav.session().wizardEntry, WizardEntry::NotSet);
    }
}

void TestForm1::nameLineDoubleClickOpensNameEntry()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto *line = child<Label>(main, "Label1");
    QTest::mouseDClick(line, Qt::LeftButton, {}, line->rect().center());
    QVERIFY(nav.isLoaded(Role::NameEntry));
    QVERIFY(nav.window(Role::NameEntry)->isVisible());
    QVERIFY(!nav.isLoaded(Role::Main));
}

void TestForm1::minimising_data()
{
    QTest::addColumn<bool>("wait"); // a wait notice is open
    QTest::addColumn<bool>("wasMinimised"); // the window was minimised before, and is restored now
    QTest::addColumn<bool>("waitAfter");

    QTest::newRow("minimised with the wait notice") << true << false << false;
    QTest::newRow("minimised alone") << false << false << false;
    QTest::newRow("restored with the wait notice") << true << true << true;
}

void TestForm1::minimising()
{
    QFETCH(bool, wait);
    QFETCH(bool, wasMinimised);
    QFETCH(bool, waitAfter);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    if (wasMinimised)
        main->showMinimized();
    if (wait)
        nav.showWait();
    if (wasMinimised)
        main->showNormal();
    else
        main->showMinimized();
    QCOMPARE(nav.isLoaded(Role::Wait), waitAfter);
    QVERIFY(nav.isLoaded(Role::Main));
    QTest::qWait(20);
    QCOMPARE(quits, 0);
}

void TestForm1::leavingClosesTheOthersAndEnds_data()
{
    QTest::addColumn<bool>("byButton"); // "終了", else the close box
    QTest::newRow("終了") << true;
    QTest::newRow("close box") << false;
}

void TestForm1::leavingClosesTheOthersAndEnds()
{
    QFETCH(bool, byButton);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    MainWindow *main = openMain();
    QVERIFY(main);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto *help = child<QPushButton>(main, "Command5");
    QTest::mouseClick(help, Qt::LeftButton, {}, help->rect().center());
    QVERIFY(nav.isLoaded(Role::Help));
    QVERIFY(nav.isLoaded(Role::Main));
    nav.showWait();

    if (byButton) {
        auto *exit = child<QPushButton>(main, "Command4");
        QTest::mouseClick(exit, Qt::LeftButton, {}, exit->rect().center());
    } else {
        main->close();
    }
    QVERIFY(!nav.isLoaded(Role::Main));
    QVERIFY(!nav.isLoaded(Role::Help));
    QVERIFY(!nav.isLoaded(Role::Wait));
    QTRY_COMPARE_WITH_TIMEOUT(quits, 1, 2000);
}

QTEST_MAIN(TestForm1)
#include "test_form1.moc"
