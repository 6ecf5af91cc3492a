#include "app/background.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>

#include "poolblocker.h"
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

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

QTEST_MAIN(TestBackground)
#include "test_background.moc"
