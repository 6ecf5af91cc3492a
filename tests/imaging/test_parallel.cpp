// forEachInOrder: every call once, each then() in order on the calling thread after its
// call has returned and without waiting on the calls after it, the calling thread taking
// calls itself when the helpers are held, and a stop that skips the calls not yet started.
#include "imaging/parallel.h"

#include <QDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace pictra::imaging;

class TestParallel : public QObject
{
    Q_OBJECT

private slots:
    void startWorkersStartsEachHelperOnce(); // first: no helper has started before it
    void inOrderAfterEachCall_data();
    void inOrderAfterEachCall();
    void callerWorksWhileHelpersAreHeld();
    void thenRunsWhileTheOthersAreRunning();
    void stopSkipsTheCallsNotStarted();
    void allocationFailureEndsTheRun_data();
    void allocationFailureEndsTheRun();
};

namespace {

// Threads of this process, or -1 where they cannot be counted.
int processThreads()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    return tasks.exists() ? int(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()) : -1;
}

} // namespace

// Every helper of the pool starts at once, and a second call starts none.
void TestParallel::startWorkersStartsEachHelperOnce()
{
    const int before = processThreads();
    if (before < 0 || workerThreads() < 2)
        QSKIP("needs /proc and two processors");
    startWorkers();
    QTRY_COMPARE(processThreads(), before + workerThreads());
    startWorkers();
    QTest::qWait(100);
    QCOMPARE(processThreads(), before + workerThreads());
}

void TestParallel::inOrderAfterEachCall_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("two") << 2;
    QTest::newRow("fewer than the threads") << std::max(1, workerThreads() / 2);
    QTest::newRow("many more than the threads") << 200;
}

void TestParallel::inOrderAfterEachCall()
{
    QFETCH(int, count);
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> calls(static_cast<size_t>(count));
    std::vector<std::atomic<bool>> returned(static_cast<size_t>(count));
    std::vector<int> thens;
    bool thenElsewhere = false, thenBeforeReturn = false;
    const bool all = forEachInOrder(
        count,
        [&](int i) {
            ++calls[size_t(i)];
            // Later calls finish first now and then, so that the order has to be kept.
            if (i % 3 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            returned[size_t(i)] = true;
        },
        [&](int i) {
            thenElsewhere |= std::this_thread::get_id() != caller;
            thenBeforeReturn |= !returned[size_t(i)];
            thens.push_back(i);
            return true;
        });
    QVERIFY(all);
    QVERIFY(!thenElsewhere);
    QVERIFY(!thenBeforeReturn);
    std::vector<int> expected(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        expected[size_t(i)] = i;
    QCOMPARE(thens, expected);
    for (int i = 0; i < count; ++i)
        QCOMPARE(calls[size_t(i)].load(), 1);
}

// Helpers that never finish their first call until the calling thread has run one: the
// run only ends because the calling thread takes calls itself.
void TestParallel::callerWorksWhileHelpersAreHeld()
{
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool callerRan = false;
    std::atomic<int> heldTooLong{0};
    const int count = workerThreads() + 3;
    std::atomic<int> calls{0};
    const bool all = forEachInOrder(
        count,
        [&](int) {
            ++calls;
            std::unique_lock lock(mutex);
            if (std::this_thread::get_id() == caller) {
                callerRan = true;
                changed.notify_all();
            } else if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return callerRan; })) {
                ++heldTooLong;
            }
        },
        [](int) { return true; });
    QVERIFY(all);
    QCOMPARE(calls.load(), count);
    QVERIFY(callerRan);
    QCOMPARE(heldTooLong.load(), 0);
}

// Every call but the first waits for then(0): the calling thread hands each result on at
// once rather than running a call of its own while the helpers run theirs, which would
// hold then(0) back until that call returned.
void TestParallel::thenRunsWhileTheOthersAreRunning()
{
    std::mutex mutex;
    std::condition_variable changed;
    bool firstHandedOn = false;
    std::atomic<int> heldTooLong{0};
    const int count = workerThreads() + 2;
    const bool all = forEachInOrder(
        count,
        [&](int i) {
            if (i == 0) {
                // Long enough for the calling thread to look for work meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return firstHandedOn; }))
                ++heldTooLong;
        },
        [&](int i) {
            if (i == 0) {
                std::lock_guard lock(mutex);
                firstHandedOn = true;
                changed.notify_all();
            }
            return true;
        });
    QVERIFY(all);
    QVERIFY(firstHandedOn);
    QCOMPARE(heldTooLong.load(), 0);
}

void TestParallel::stopSkipsTheCallsNotStarted()
{
    constexpr int kCount = 2000;
    constexpr int kStopAt = 5;
    std::atomic<int> started{0}, running{0};
    std::atomic<bool> runningAtReturn{false};
    int lastThen = -1;
    const bool all = forEachInOrder(
        kCount,
        [&](int) {
            ++started;
            ++running;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
        },
        [&](int i) {
            lastThen = i;
            return i < kStopAt;
        });
    runningAtReturn = running.load() != 0;
    const int startedAtReturn = started.load();
    QVERIFY(!all);
    QCOMPARE(lastThen, kStopAt);
    QVERIFY(!runningAtReturn);
    // Calls already running when then() said stop finish; no other starts, then or later.
    QVERIFY2(startedAtReturn < kCount / 2, qPrintable(QString::number(startedAtReturn)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QCOMPARE(started.load(), startedAtReturn);
}

void TestParallel::allocationFailureEndsTheRun_data()
{
    QTest::addColumn<int>("runner");
    QTest::addColumn<int>("failing");
    // 0 forRowBands, 1 forEachWatched, 2 forEachInOrder; failing: the call that throws.
    // The first call most often runs on the calling thread, a late one on a helper.
    for (int runner = 0; runner < 3; ++runner) {
        const char *names[] = {"bands", "watched", "ordered"};
        QTest::addRow("%s first", names[runner]) << runner << 0;
        QTest::addRow("%s later", names[runner]) << runner << 37;
    }
}

// A call that cannot allocate ends the whole run with its exception on the calling
// thread, only once no call runs: no helper may call the caller's function after it has
// returned, and no call starts afterwards.
void TestParallel::allocationFailureEndsTheRun()
{
    QFETCH(int, runner);
    QFETCH(int, failing);
    constexpr int kCount = 400;
    std::atomic<int> started{0}, running{0};
    const auto call = [&](int i) {
        ++started;
        ++running;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        --running;
        if (i == failing)
            throw std::bad_alloc();
    };
    bool threw = false;
    int runningAtReturn = -1;
    try {
        switch (runner) {
        case 0:
            forRowBands(
                kCount, 1 << 20, [&](int begin, int) { call(begin); }, 0, kCount);
            break;
        case 1:
            forEachWatched(kCount, call, [](int) { return true; });
            break;
        default:
            forEachInOrder(kCount, call, [](int) { return true; });
            break;
        }
    } catch (const std::bad_alloc &) {
        threw = true;
        runningAtReturn = running.load();
    }
    QVERIFY(threw);
    QCOMPARE(runningAtReturn, 0);
    const int startedAtReturn = started.load();
    QVERIFY2(startedAtReturn < kCount, qPrintable(QString::number(startedAtReturn)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QCOMPARE(started.load(), startedAtReturn);
}

QTEST_GUILESS_MAIN(TestParallel)
#include "test_parallel.moc"
