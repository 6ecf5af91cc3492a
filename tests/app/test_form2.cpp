#include "app/waitnotice.h"

#include "app/windows.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <chrono>

using namespace pictra;

namespace {

// Waits in a real event loop (one that blocks when idle) until the wait notice closes;
// the time since clock started, or -1 when it stayed open for timeoutMs.
qint64 waitForNoticeToClose(const QElapsedTimer &clock, int timeoutMs = 30000)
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

// Sets the notice's lifetime for one test and restores the real one after it.
class LifetimeGuard
{
public:
    explicit LifetimeGuard(std::chrono::milliseconds lifetime) { WaitNotice::setLifetime(lifetime); }
    ~LifetimeGuard() { WaitNotice::setLifetime(std::chrono::milliseconds(1000)); }
};

QTimer *noticeTimer()
{
    auto *notice = Navigator::instance().windowAs<WaitNotice>(Role::Wait);
    return notice ? notice->findChild<QTimer *>(QStringLiteral("Timer1")) : nullptr;
}

} // namespace

class TestForm2 : public QObject
{
    Q_OBJECT

private slots:
    void timerIsOneSecond();
    void staysForTheWholeOfASlowOpening_data();
    void staysForTheWholeOfASlowOpening();
    void idleLoopKeepsItUntilItsTime();
    void closesNoEarlierThanItsLifetime();
    void showingAgainDoesNotRestart();
};

void TestForm2::timerIsOneSecond()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    Navigator::instance().showWait();
    QTimer *timer = noticeTimer();
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 1000);
    QVERIFY(timer->isSingleShot());
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    QVERIFY(timer->isActive());
    Navigator::instance().closeWait();
}

void TestForm2::staysForTheWholeOfASlowOpening_data()
{
    QTest::addColumn<bool>("pumpEvents");
    QTest::newRow("processing events") << true;
    QTest::newRow("without processing events") << false;
}

void TestForm2::staysForTheWholeOfASlowOpening()
{
    QFETCH(bool, pumpEvents);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const LifetimeGuard lifetime(std::chrono::milliseconds(100));
    auto &nav = Navigator::instance();
    nav.showWait();
    auto *notice = nav.windowAs<WaitNotice>(Role::Wait);
    QVERIFY(notice);
    QVERIFY(notice->isVisible());

    // Six lifetimes: the timer has long fired, but the thread was never idle.
    QVERIFY(busyFor(600, pumpEvents));
    QVERIFY(nav.isLoaded(Role::Wait));
    if (pumpEvents)
        QVERIFY(notice->expired());

    QElapsedTimer afterBusy;
    afterBusy.start();
    QVERIFY(waitForNoticeToClose(afterBusy) >= 0);
}

void TestForm2::idleLoopKeepsItUntilItsTime()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const LifetimeGuard lifetime(std::chrono::minutes(1));
    auto &nav = Navigator::instance();
    nav.showWait();
    // An idle loop alone never closes it before its timer.
    QTest::qWait(150);
    QVERIFY(nav.isLoaded(Role::Wait));
    QVERIFY(!nav.windowAs<WaitNotice>(Role::Wait)->expired());
    nav.closeWait();
    QVERIFY(!nav.isLoaded(Role::Wait));
}

void TestForm2::closesNoEarlierThanItsLifetime()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const LifetimeGuard lifetime(std::chrono::milliseconds(200));
    QElapsedTimer clock;
    clock.start();
    Navigator::instance().showWait();
    QVERIFY(Navigator::instance().isLoaded(Role::Wait));
    const qint64 closedAfter = waitForNoticeToClose(clock);
    QVERIFY2(closedAfter >= 200, qPrintable(QString::number(closedAfter)));
}

void TestForm2::showingAgainDoesNotRestart()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    const LifetimeGuard lifetime(std::chrono::minutes(1));
    auto &nav = Navigator::instance();
    nav.showWait();
    QPointer<WaitNotice> first = nav.windowAs<WaitNotice>(Role::Wait);
    QVERIFY(first);
    const int before = noticeTimer()->remainingTime();
    QVERIFY(busyFor(50, true));
    nav.showWait();
    QCOMPARE(nav.windowAs<WaitNotice>(Role::Wait), first.data());
    const int after = noticeTimer()->remainingTime();
    QVERIFY2(after < before, qPrintable(QStringLiteral("%1 then %2").arg(before).arg(after)));

    // The next one is a new notice with a timer of its own.
    nav.closeWait();
    QTRY_VERIFY(first.isNull());
    nav.showWait();
    QVERIFY(nav.isLoaded(Role::Wait));
    QVERIFY(noticeTimer()->remainingTime() > after);
    nav.closeWait();
}

QTEST_MAIN(TestForm2)
#include "test_form2.moc"
