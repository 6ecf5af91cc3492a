#include "app/background.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

#include "poolblocker.h"
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace pictra;

namespace {

// Swallows every deferred delete while it lives, as a busy event loop may put them off.
class DeleteBlocker : public QObject
{
public:
    DeleteBlocker() { qApp->installEventFilter(this); }
    ~DeleteBlocker() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override { return event->type() == QEvent::DeferredDelete; }
};

// Anonymous resident memory of this process in bytes (RssAnon of /proc/self/status), or
// -1 where there is none to read.
qint64 residentAnonymousBytes()
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    qint64 kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "RssAnon:", 8) == 0)
            kb = std::atoll(line + 8);
    std::fclose(f);
    return kb < 0 ? -1 : kb * 1024;
}

} // namespace

class TestBackground : public QObject
{
    Q_OBJECT
private slots:
    void workOffTheThreadDoneOnIt();
    void completionLetsGoOfWhatItHolds();
    void noCompletionAfterItsContextIsGone();
    void stoppedWhileQueued_data();
    void stoppedWhileQueued();
    void allocationFailureEndsTheJob();
    void freedHeapGoesBackBeforeTheCompletion();
};

// The work runs on a pool thread, its completion on the context's thread after it.
void TestBackground::workOffTheThreadDoneOnIt()
{
    QObject context;
    QThread *workThread = nullptr;
    QThread *doneThread = nullptr;
    bool workEnded = false;
    bool workEndedBeforeDone = false;
    runInBackground(
        &context,
        [&] {
            workThread = QThread::currentThread();
            workEnded = true;
        },
        [&] {
            doneThread = QThread::currentThread();
            workEndedBeforeDone = workEnded;
        });
    finishBackgroundWork();
    QVERIFY(workThread);
    QVERIFY(workThread != QThread::currentThread());
    QCOMPARE(doneThread, QThread::currentThread());
    QVERIFY(workEndedBeforeDone);
}

// What a completion captures (a window's busy mark) is released once it has run, even
// when the watcher behind it is not deleted yet; a window that waited for that deletion
// stayed busy and ignored the next click.
void TestBackground::completionLetsGoOfWhatItHolds()
{
    DeleteBlocker blocker;
    QObject context;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> seen = held;
    bool ran = false;
    runInBackground(
        &context, [] {}, [held = std::move(held), &ran] { ran = *held == 0; });
    QVERIFY(!seen.expired());
    finishBackgroundWork();
    QVERIFY(ran);
    QVERIFY(seen.expired());
}

// A context destroyed while its work runs gets no completion, and the work is no longer
// counted as pending.
void TestBackground::noCompletionAfterItsContextIsGone()
{
    std::atomic<bool> release = false;
    bool ran = false;
    BackgroundJob job;
    {
        QObject context;
        job = runInBackground(
            &context,
            [&] {
                while (!release)
                    QThread::msleep(1);
            },
            [&] { ran = true; });
    }
    release = true;
    job.wait();
    finishBackgroundWork();
    QVERIFY(!ran);
}

void TestBackground::stoppedWhileQueued_data()
{
    QTest::addColumn<bool>("byTheJobs");
    QTest::newRow("its token") << false;
    QTest::newRow("the window's jobs") << true;
}

// A job stopped before a thread takes it never runs its work, neither later on a worker
// nor now on the thread that stops it, and that thread does not wait for a free worker;
// its completion still runs while its context lives.
void TestBackground::stoppedWhileQueued()
{
    QFETCH(bool, byTheJobs);
    QObject context;
    std::atomic<int> workRuns{0};
    bool done = false;
    BackgroundJob job;
    {
        test::PoolBlocker blocker;
        BackgroundJobs jobs(BackgroundJobs::AtEnd::Finish);
        const imaging::StopToken stop;
        job = runInBackground(
            &context, [&] { ++workRuns; }, [&] { done = true; }, stop);
        jobs.add(job);
        QVERIFY(!jobs.empty());
        if (byTheJobs) {
            // Would wait for ever for a queued job it did not drop.
            jobs.stopAll();
            QVERIFY(jobs.empty());
        } else {
            // Seen when a worker takes it.
            stop.requestStop();
        }
        QCOMPARE(workRuns.load(), 0);
    }
    job.wait();
    finishBackgroundWork();
    QCOMPARE(workRuns.load(), 0);
    QVERIFY(done);
}

// Work that cannot allocate ends its job: the completion runs, the program goes on.
void TestBackground::allocationFailureEndsTheJob()
{
    QObject context;
    bool done = false;
    BackgroundJob job = runInBackground(
        &context, [] { throw std::bad_alloc(); }, [&] { done = true; });
    job.wait();
    QVERIFY(job.isFinished());
    finishBackgroundWork();
    QVERIFY(done);
}

// Small blocks the work freed below one it still holds stay in its thread's heap, pages
// and all, until the heap is trimmed: the job gives them back before its completion runs.
void TestBackground::freedHeapGoesBackBeforeTheCompletion()
{
#ifndef __GLIBC__
    QSKIP("the heap is trimmed with glibc's malloc only");
#else
    if (residentAnonymousBytes() < 0)
        QSKIP("no resident memory to read here");
    constexpr qint64 kFreed = qint64(32) << 20;
    constexpr size_t kBlock = 4096;
    QObject context;
    qint64 afterFree = -1;
    qint64 atCompletion = -1;
    void *pin = nullptr;
    runInBackground(
        &context,
        [&] {
            std::vector<void *> blocks;
            for (qint64 n = 0; n < kFreed / qint64(kBlock); ++n) {
                void *b = std::malloc(kBlock);
                if (!b)
                    break;
                std::memset(b, 1, kBlock);
                blocks.push_back(b);
            }
            // The last block, above the others, is kept: the heap cannot shrink from
            // its top past it.
            if (blocks.empty())
                return;
            pin = blocks.back();
            blocks.pop_back();
            for (void *b : blocks)
                std::free(b);
            afterFree = residentAnonymousBytes();
        },
        [&] { atCompletion = residentAnonymousBytes(); });
    finishBackgroundWork();
    std::free(pin);
    QVERIFY(afterFree > 0 && atCompletion > 0);
    QVERIFY2(atCompletion < afterFree - kFreed / 2,
             qPrintable(QStringLiteral("%1 MB resident after the frees, %2 MB at the completion")
                            .arg(afterFree >> 20)
                            .arg(atCompletion >> 20)));
#endif
}

QTEST_MAIN(TestBackground)
#include "test_background.moc"
