// The program on the desktop: its icon on every window, and a photo given at start-up
// (a file manager's "Open with") loaded as the wizard's "読込み" loads a chosen one.
#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include "allwindows.h"
#include "fakeplatform.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using namespace pictra;

// Lets a Role be stored in a QVariant, which is how addColumn<Role>() and QFETCH(Role, role) carry
// it from the data table to the test. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(pictra::Role)

namespace pictra::test {
// QCOMPARE finds this overload by argument-dependent lookup, so it must live in the namespace of
// FakePlatform. With it a failed comparison prints the message itself, and the prefix tells two
// entries apart that share a text but differ in the beep. The caller owns the returned buffer.
char *toString(const FakePlatform::Shown &s)
{
    return QTest::toString((s.beep ? QStringLiteral("alert: ") : QStringLiteral("message: ")) + s.text);
}
} // namespace pictra::test

namespace {

QString setting(const char *key)
{
    return read_setting(kSectionAlbum, QString::fromLatin1(key));
}

// Gives an empty array, not the hash of nothing, when the file cannot be opened. A real SHA-256
// has 32 bytes, so isEmpty() on the result means that no file could be read.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// What one load left behind, to compare the two roads.
struct LoadOutcome
{
    QList<test::FakePlatform::Shown> shown;
    // Both the stored settings (file, title) and the live session (currentTitle, currentPath) are
    // kept, since a load has to leave the two roads alike in each.
    QString file, title, currentTitle, currentPath;
    QByteArray workingImage; // hash; empty when none was written
    // Stays at the invalid default size, for which isEmpty() is true, when there is no wizard
    // window or no display in it.
    QSize displayed;
    bool loadStep = false;
};

// Copies everything out by value, so the result can be compared after the environment and the fake
// platform it came from are gone. Call it while both still exist and after finishBackgroundWork(),
// or it records a load still under way.
LoadOutcome outcome(const test::FakePlatform &fake, const QString &photoTitle)
{
    LoadOutcome o;
    o.shown = fake.shown;
    o.file = setting("file");
    o.title = setting("title");
    o.currentTitle = Navigator::instance().session().title;
    o.currentPath = Navigator::instance().session().currentWorkingImagePath();
    o.workingImage = fileHash(working_image_path(photoTitle));
    AppWindow *w = Navigator::instance().window(Role::Wizard);
    if (w) {
        if (auto *display = w->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1")))
            o.displayed = display->image().size();
        // isVisible() is true only if the button's parents are shown too, so this also fails for a
        // wizard that was built but never shown.
        if (auto *load = w->findChild<QPushButton *>(QStringLiteral("Command2")))
            o.loadStep = load->isVisible();
    }
    return o;
}

} // namespace

class TestOpenWith : public QObject
{
    Q_OBJECT

private slots:
    void everyWindowCarriesTheIcon_data();
    void everyWindowCarriesTheIcon();
    void photoLoadsAsTheLoadButtonLoadsIt_data();
    void photoLoadsAsTheLoadButtonLoadsIt();
    void storedPhotoIsNotShownFirst();
    void programOpensThePhotoItIsGiven();
    void programRefusesArgumentsItDoesNotKnow();
};

void TestOpenWith::everyWindowCarriesTheIcon_data()
{
    QTest::addColumn<Role>("role");
    QTest::newRow("main") << Role::Main;
    QTest::newRow("help") << Role::Help;
    QTest::newRow("name entry") << Role::NameEntry;
    QTest::newRow("wait notice") << Role::Wait;
    QTest::newRow("progress") << Role::Progress;
    QTest::newRow("wizard") << Role::Wizard;
    QTest::newRow("colour") << Role::Colour;
    QTest::newRow("print by size") << Role::PrintBySize;
    QTest::newRow("free-size entry") << Role::FreeSizeEntry;
    QTest::newRow("trimming") << Role::Trimming;
}

void TestOpenWith::everyWindowCarriesTheIcon()
{
    QFETCH(Role, role);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    test::registerAllWindows();
    setUpDesktop();
    // Every size is drawn, from 16 px for title bars to 256 px for the desktop.
    for (const int size : {16, 32, 48, 128, 256})
        QVERIFY2(QApplication::windowIcon().availableSizes().contains(QSize(size, size)),
                 qPrintable(QString::number(size)));

    AppWindow *w = Navigator::instance().open(role);
    QVERIFY(w);
    // A widget without an icon of its own returns the application's, so a window passes without
    // setting one; a window that sets a different one fails the comparison below.
    const QIcon icon = w->windowIcon();
    QVERIFY(!icon.isNull());
    // QIcon has no equality operator, so the two are compared as rendered pixels at one size.
    QCOMPARE(icon.pixmap(QSize(48, 48)).toImage(), QApplication::windowIcon().pixmap(QSize(48, 48)).toImage());
    // The native window exists only once the widget has been created on the platform; its icon is
    // checked apart from the widget's because it is the one handed to the window system.
    QVERIFY(w->windowHandle());
    QVERIFY(!w->windowHandle()->icon().isNull());
}

void TestOpenWith::photoLoadsAsTheLoadButtonLoadsIt_data()
{
    QTest::addColumn<QString>("fixture"); // in tests/data; empty: a path that does not exist
    QTest::newRow("portrait") << "portrait-astronaut.png";
    QTest::newRow("phone photo turned by its orientation") << "orient6.jpg";
    QTest::newRow("unreadable file") << "truncated.png";
    QTest::newRow("no such file") << "";
}

// Each road runs in a block with its own environment and fake platform, so nothing stored by the
// first can help the second. The photo's folder outlives both blocks, which is why the stored
// source paths can be compared whole.
void TestOpenWith::photoLoadsAsTheLoadButtonLoadsIt()
{
    QFETCH(QString, fixture);

    // Photos in a folder of their own, as on a memory card.
    QTemporaryDir card;
    // The missing photo still needs a name for its path and for outcome(); nothing is copied
    // there, so the path leads nowhere.
    const QString name = fixture.isEmpty() ? QStringLiteral("gone.jpg") : fixture;
    const QString photo = card.filePath(name);
    if (!fixture.isEmpty())
        QVERIFY(QFile::copy(test::TestEnvironment::data(fixture), photo));

    // By "読込み", with the dialog answering the photo.
    LoadOutcome byButton;
    {
        test::TestEnvironment env;
        test::FakePlatformGuard fake;
        test::registerAllWindows();
        makePhotoFolders(); // as the main window does before "設定"
        PhotoSession session = Navigator::instance().session();
        session.wizardEntry = WizardEntry::FromMain;
        Navigator::instance().setSession(session);
        AppWindow *w = Navigator::instance().open(Role::Wizard);
        QVERIFY(w);
        fake->clear(); // the opening's own messages are not the load's
        // Queued before the click, because the dialog is asked for its answer while the click is
        // handled.
        fake->fileAnswers.push_back(photo);
        auto *load = w->findChild<QPushButton *>(QStringLiteral("Command2"));
        QVERIFY(load);
        load->click();
        finishBackgroundWork();
        QCOMPARE(fake->fileDialogs, 1);
        byButton = outcome(*fake, name);
    }
    // Given at start-up, in a home the program has never run in.
    LoadOutcome byArgument;
    {
        test::TestEnvironment env;
        test::FakePlatformGuard fake;
        test::registerAllWindows();
        // Expected to be true for every row, the unreadable and the missing photo included, so the
        // result does not say that the photo loaded.
        QVERIFY(wizard::openWithPhoto(photo));
        finishBackgroundWork();
        QCOMPARE(fake->fileDialogs, 0);
        byArgument = outcome(*fake, name);
        QVERIFY(Navigator::instance().window(Role::Wizard)->isVisible());
    }

    QCOMPARE(byArgument.shown, byButton.shown);
    QCOMPARE(byArgument.file, byButton.file);
    QCOMPARE(byArgument.title, byButton.title);
    QCOMPARE(byArgument.currentTitle, byButton.currentTitle);
    // The two homes differ, so only the last folder and the file name are compared:
    // "/home-a/photo2/orient6.jpg" gives "photo2/orient6.jpg".
    QCOMPARE(byArgument.currentPath.section(u'/', -2), byButton.currentPath.section(u'/', -2));
    QCOMPARE(byArgument.workingImage, byButton.workingImage);
    QCOMPARE(byArgument.displayed, byButton.displayed);
    // Holds for failed loads as well: the wizard is left at the step where another photo can be
    // chosen.
    QVERIFY(byArgument.loadStep);

    // And what that is, for a photo that reads.
    if (fixture == QLatin1String("portrait-astronaut.png")) {
        QVERIFY(byArgument.shown.isEmpty());
        QCOMPARE(byArgument.file, photo);
        QCOMPARE(byArgument.title, name);
        QVERIFY(!byArgument.workingImage.isEmpty());
        QVERIFY(!byArgument.displayed.isEmpty());
    }
    if (fixture.isEmpty() || fixture == QLatin1String("truncated.png")) {
        QVERIFY(!byArgument.shown.isEmpty());
        QCOMPARE(byArgument.title, kNotSet);
    }
}

// The settings name a photo with no working image behind it. An empty message list at the end
// shows that opening the new photo raised no complaint about the old one.
void TestOpenWith::storedPhotoIsNotShownFirst()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    test::registerAllWindows();
    // An earlier photo whose working image has since gone.
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("earlier.jpg")));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/media/card/earlier.jpg")));

    const QString photo = test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png"));
    QVERIFY(wizard::openWithPhoto(photo));
    finishBackgroundWork();
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>{});
    QCOMPARE(setting("title"), QStringLiteral("portrait-astronaut.png"));
    QVERIFY(QFile::exists(working_image_path(QStringLiteral("portrait-astronaut.png"))));
}

void TestOpenWith::programOpensThePhotoItIsGiven()
{
    test::TestEnvironment env;
    // The non-ASCII name has to survive the command line, the settings file and the working
    // image's path.
    const QString photo = env.home() + QStringLiteral("/写真.png");
    QVERIFY(QFile::copy(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")), photo));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child process must share this test's home and configuration folder, since setting() and
    // the path below look there for what it writes.
    environment.insert(QStringLiteral("HOME"), env.home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.home() + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    // A relative path, as a shell gives it.
    program.setWorkingDirectory(env.home());
    program.start(QStringLiteral(PICTRALITE_BINARY), {QStringLiteral("写真.png")});
    QVERIFY(program.waitForStarted());

    const QString working = env.home() + QStringLiteral("/photo2/写真.png");
    // The load runs in another process, so finishBackgroundWork() cannot wait for it. Both signs
    // are polled together because either may appear first.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(working) && setting("title") == QStringLiteral("写真.png"), 20000);
    // The program was given only a file name; the stored path is the absolute one.
    QCOMPARE(setting("file"), photo);
    // The program must stay open with the photo, so the test has to end it itself and wait for
    // that before the home is removed.
    QCOMPARE(program.state(), QProcess::Running);
    program.kill();
    program.waitForFinished();
}

void TestOpenWith::programRefusesArgumentsItDoesNotKnow()
{
    test::TestEnvironment env;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), env.home());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(PICTRALITE_BINARY), {QStringLiteral("--frobnicate")});
    // A program that ignored the argument and opened its window would keep running and fail here
    // by timeout.
    QVERIFY(program.waitForFinished(20000));
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QVERIFY(program.readAllStandardError().contains("--frobnicate"));
    // The refusal has to come before any photo folder is made in the home.
    QVERIFY(!QDir(env.home() + QStringLiteral("/photo2")).exists());
}

// Supplies a main() with the QApplication that the widgets and icons above need.
QTEST_MAIN(TestOpenWith)
#include "test_openwith.moc"
