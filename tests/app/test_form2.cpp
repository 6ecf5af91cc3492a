#include "app/waitnotice.h"

#include "app/windows.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace pictra;

namespace {

// Waits in a real event loop (one that blocks when idle) until the wait notice closes;
// the time since clock started, or -1 when it stayed open for timeoutMs.
qint64 waitForNoticeToClose(const QElapsedTimer &clock, int timeoutMs)
{
    auto &nav = Navigator::instance();
    if (!nav.isLoaded(Role::Wait))
        return clock.elapsed();
    QSignalSpy closed(&nav, &Navigator::windowClosed);
    while (closed.wait(timeoutMs)) {
        for (const auto &args : closed) {
            if (args.at(0).value<Role>() == Role::Wait)
                return clock.elapsed();
        }
        closed.clear();
    }
    return -1;
}

// A handler that holds the thread for ms, as a slow window opening does; with
// pumpEvents it keeps processing pending events, as the progress reports do.
// False when the notice closed during it.
bool busyFor(int ms, bool pumpEvents)
{
    QElapsedTimer t;
    t.start();
    bool stayed = true;
    while (t.elapsed() < ms) {
        if (pumpEvents)
            QCoreApplication::processEvents();
        QThread::msleep(5);
        stayed = stayed && Navigator::instance().isLoaded(Role::Wait);
    }
    return stayed;
}

} // namespace

class TestForm2 : public QObject
{
    Q_OBJECT

private slots:
    void staysForTheWholeOfASlowOpening_data();
    void staysForTheWholeOfASlowOpening();
    void closesAboutASecondAfterAQuickAction();
    void showingAgainDoesNotRestart();
};

void TestForm2::staysForTheWholeOfASlowOpening_data()
{
    QTest::addColumn<int>("busyMs");
    QTest::addColumn<bool>("pumpEvents");
    QTest::newRow("three seconds processing events") << 3000 << true;
    QTest::newRow("two seconds without processing events") << 2000 << false;
}

void TestForm2::staysForTheWholeOfASlowOpening()
{
    QFETCH(int, busyMs);
    QFETCH(bool, pumpEvents);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    nav.showWait();
    auto *notice = nav.windowAs<WaitNotice>(Role::Wait);
    QVERIFY(notice);
    QVERIFY(notice->isVisible());

    QVERIFY(busyFor(busyMs, pumpEvents));
    // The timer has long fired, but the thread was never idle.
    QVERIFY(nav.isLoaded(Role::Wait));
    if (pumpEvents)
        QVERIFY(notice->expired());

    QElapsedTimer afterBusy;
    afterBusy.start();
    const qint64 closedAfter = waitForNoticeToClose(afterBusy, 3000);
    QVERIFY(closedAfter >= 0);
    QVERIFY2(closedAfter < 300, qPrintable(QString::number(closedAfter)));
}

void TestForm2::closesAboutASecondAfterAQuickAction()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QElapsedTimer clock;
    clock.start();
    Navigator::instance().showWait();
    QVERIFY(Navigator::instance().isLoaded(Role::Wait));
    const qint64 closedAfter = waitForNoticeToClose(clock, 4000);
    QVERIFY2(closedAfter >= 1000 && closedAfter < 1600, qPrintable(QString::number(closedAfter)));
}

void TestForm2::showingAgainDoesNotRestart()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    auto &nav = Navigator::instance();
    QElapsedTimer clock;
    clock.start();
    nav.showWait();
    WaitNotice *first = nav.windowAs<WaitNotice>(Role::Wait);
    QVERIFY(busyFor(600, true));
    nav.showWait();
    QCOMPARE(nav.windowAs<WaitNotice>(Role::Wait), first);
    const qint64 closedAfter = waitForNoticeToClose(clock, 4000);
    QVERIFY2(closedAfter >= 1000 && closedAfter < 1500, qPrintable(QString::number(closedAfter)));

    // The next one is a new notice with a timer of its own.
    QElapsedTimer second;
    second.start();
    nav.showWait();
    QVERIFY(nav.isLoaded(Role::Wait));
    const qint64 secondClosed = waitForNoticeToClose(second, 4000);
    QVERIFY2(secondClosed >= 1000 && secondClosed < 1600, qPrintable(QString::number(secondClosed)));
}

QTEST_MAIN(TestForm2)
#include "test_form2.moc"
