#include "app/navigator.h"

#include "app/paths.h"
#include "app/settings.h"

#include "testenvironment.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace pictra;

namespace {

// A window that records its life and can run code while it opens and closes.
class Probe : public AppWindow, public MainWindowInterface
{
    Q_OBJECT
public:
    explicit Probe(Role role, std::function<void()> whileOpening = {})
        : AppWindow(role)
    {
        if (whileOpening)
            whileOpening();
    }
    void setNameLine(const QString &text) override { nameLine = text; }
    QString nameLine;
    std::function<void()> onClosing;
    int closings = 0;

protected:
    void closing() override
    {
        ++closings;
        if (onClosing)
            onClosing();
    }
};

} // namespace

class TestNavigator : public QObject
{
    Q_OBJECT

private slots:
    void unregisteredWindowDoesNothing();
    void openCreatesOnceAndShows();
    void closedWindowIsDestroyedAndMadeAnew();
    void applicationEndsWhenNoWindowIsLeft();
    void handlerMayCloseItselfAndOpenTheNext();
    void windowInItsOpeningIsNotClosed();
    void nestedLoopInAnOpeningDoesNotEndTheApplication();
    void nameLineLoadsTheMainWindowHidden();
    void waitNoticeIsNotRestarted();
    void openingIsGivenItsSession_data();
    void openingIsGivenItsSession();
};

void TestNavigator::unregisteredWindowDoesNothing()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    QVERIFY(!nav.isRegistered(Role::Wizard));
    QCOMPARE(nav.open(Role::Wizard), nullptr);
    QCOMPARE(nav.load(Role::Wizard), nullptr);
    nav.close(Role::Wizard);
    QCOMPARE(nav.loadedCount(), 0);
}

void TestNavigator::openCreatesOnceAndShows()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int created = 0;
    nav.registerWindow(Role::Help, [&] {
        ++created;
        return new Probe(Role::Help);
    });
    QSignalSpy opened(&nav, &Navigator::windowOpened);
    AppWindow *first = nav.open(Role::Help);
    QVERIFY(first && first->isVisible());
    QCOMPARE(nav.open(Role::Help), first);
    QCOMPARE(created, 1);
    QCOMPARE(opened.size(), 1);
    QVERIFY(nav.isLoaded(Role::Help));
    QCOMPARE(nav.windowAs<Probe>(Role::Help), first);
}

void TestNavigator::closedWindowIsDestroyedAndMadeAnew()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Help, [] { return new Probe(Role::Help); });
    QPointer<AppWindow> first = nav.open(Role::Help);
    auto *probe = qobject_cast<Probe *>(first.data());
    int closings = 0;
    probe->onClosing = [&] { ++closings; };
    nav.close(Role::Help);
    QVERIFY(!nav.isLoaded(Role::Help));
    QCOMPARE(closings, 1);
    QTRY_VERIFY(first.isNull());
    AppWindow *second = nav.open(Role::Help);
    QVERIFY(second);
    QVERIFY(nav.isLoaded(Role::Help));
    // Closing a window that is not open does nothing.
    nav.close(Role::Colour);
}

void TestNavigator::applicationEndsWhenNoWindowIsLeft()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    nav.registerWindow(Role::Main, [] { return new Probe(Role::Main); });
    nav.registerWindow(Role::Help, [] { return new Probe(Role::Help); });
    nav.open(Role::Main);
    nav.open(Role::Help);
    nav.close(Role::Help);
    QTest::qWait(20);
    QCOMPARE(quits, 0);
    // The close box of the last window.
    nav.window(Role::Main)->close();
    QTRY_COMPARE(quits, 1);
}

void TestNavigator::handlerMayCloseItselfAndOpenTheNext()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    nav.registerWindow(Role::Wizard, [] { return new Probe(Role::Wizard); });
    nav.registerWindow(Role::Colour, [] { return new Probe(Role::Colour); });
    nav.open(Role::Wizard);
    // As a hand-over does: close this window, then open the next, in one handler.
    nav.close(Role::Wizard);
    nav.open(Role::Colour);
    QTest::qWait(20);
    QCOMPARE(quits, 0);
    QVERIFY(nav.isLoaded(Role::Colour));
    QVERIFY(!nav.isLoaded(Role::Wizard));
}

void TestNavigator::windowInItsOpeningIsNotClosed()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Main, [] {
        auto *main = new Probe(Role::Main);
        // The main window's closing closes the name entry window.
        main->onClosing = [] { Navigator::instance().close(Role::NameEntry); };
        return main;
    });
    // The name entry window closes the main window as the first step of its opening.
    nav.registerWindow(Role::NameEntry,
                       [] { return new Probe(Role::NameEntry, [] { Navigator::instance().close(Role::Main); }); });
    nav.open(Role::Main);
    AppWindow *name = nav.open(Role::NameEntry);
    QVERIFY(name);
    QVERIFY(nav.isLoaded(Role::NameEntry));
    QVERIFY(!nav.isLoaded(Role::Main));
    QVERIFY(name->isVisible());
}

void TestNavigator::nestedLoopInAnOpeningDoesNotEndTheApplication()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });
    nav.registerWindow(Role::Colour, [] { return new Probe(Role::Colour); });
    // Its opening shows a message box: a nested event loop.
    nav.registerWindow(Role::Wizard, [] {
        return new Probe(Role::Wizard, [] {
            QEventLoop loop;
            QTimer::singleShot(30, &loop, &QEventLoop::quit);
            loop.exec();
        });
    });
    nav.open(Role::Colour);
    nav.close(Role::Colour);
    nav.open(Role::Wizard);
    QTest::qWait(20);
    QCOMPARE(quits, 0);
    QVERIFY(nav.isLoaded(Role::Wizard));
}

void TestNavigator::nameLineLoadsTheMainWindowHidden()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int created = 0;
    nav.registerWindow(Role::Main, [&] {
        ++created;
        return new Probe(Role::Main);
    });
    nav.setMainNameLine(QStringLiteral("山田"));
    auto *main = nav.windowAs<Probe>(Role::Main);
    QVERIFY(main);
    QVERIFY(!main->isVisible());
    QCOMPARE(main->nameLine, QStringLiteral("山田"));
    // Showing it later does not create it again.
    QCOMPARE(nav.open(Role::Main), main);
    QVERIFY(main->isVisible());
    QCOMPARE(created, 1);
    QCOMPARE(main->nameLine, QStringLiteral("山田"));
}

void TestNavigator::waitNoticeIsNotRestarted()
{
    test::TestEnvironment env;
    auto &nav = Navigator::instance();
    int created = 0;
    nav.registerWindow(Role::Wait, [&] {
        ++created;
        return new Probe(Role::Wait);
    });
    nav.showWait();
    AppWindow *wait = nav.window(Role::Wait);
    nav.showWait();
    QCOMPARE(nav.window(Role::Wait), wait);
    QCOMPARE(created, 1);
    nav.closeWait();
    QVERIFY(!nav.isLoaded(Role::Wait));
    nav.closeWait();
    nav.showWait();
    QCOMPARE(created, 2);
}

void TestNavigator::openingIsGivenItsSession_data()
{
    QTest::addColumn<QString>("given"); // the title the opener hands over; empty: none
    QTest::addColumn<QString>("handed"); // the title a window handed back before; empty: none
    QTest::addColumn<QString>("title"); // the window's session's title
    QTest::addColumn<int>("readsForSession"); // reads of the settings file for it
    QTest::newRow("from its opener") << "given.jpg"
                                     << "handed.jpg"
                                     << "given.jpg" << 0;
    QTest::newRow("handed back before") << ""
                                        << "handed.jpg"
                                        << "handed.jpg" << 0;
    QTest::newRow("as stored") << ""
                               << ""
                               << "stored.jpg" << 1;
}

// A window gets its session from its opener, else the one last handed over, else the
// stored one; whatever it asks of the settings at its opening costs one read of the file.
void TestNavigator::openingIsGivenItsSession()
{
    QFETCH(QString, given);
    QFETCH(QString, handed);
    QFETCH(QString, title);
    QFETCH(int, readsForSession);
    test::TestEnvironment env;
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("stored.jpg")));
    QVERIFY(write_setting(kSectionAlbumData, working_image_path(title), QStringLiteral("山田　花子")));
    auto &nav = Navigator::instance();
    if (!handed.isEmpty()) {
        PhotoSession back;
        back.title = handed;
        nav.setSession(back);
    }
    QString seenTitle;
    QString seenName;
    std::uint64_t forSession = 0;
    std::uint64_t inAll = 0;
    nav.registerWindow(Role::Wizard, [&](const OpenArgs &args) {
        const std::uint64_t before = settingsFileReads();
        seenTitle = args.session().title;
        forSession = settingsFileReads() - before;
        seenName = args.session().storedName(args.settings());
        (void)args.settings().value(kSectionAlbum, QStringLiteral("file"));
        inAll = settingsFileReads() - before;
        return new Probe(Role::Wizard);
    });
    OpenArgs args;
    if (!given.isEmpty()) {
        PhotoSession session;
        session.title = given;
        args.setSession(session);
    }
    QVERIFY(nav.open(Role::Wizard, args));
    QCOMPARE(seenTitle, title);
    QCOMPARE(seenName, QStringLiteral("山田　花子"));
    QCOMPARE(forSession, std::uint64_t(readsForSession));
    QCOMPARE(inAll, 1u);
    // What the opener gave is what the navigator hands on.
    if (!given.isEmpty())
        QCOMPARE(nav.session().title, given);
}

QTEST_MAIN(TestNavigator)
#include "test_navigator.moc"
