#include "app/background.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>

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
    QFuture<void> future;
    {
        QObject context;
        future = runInBackground(
            &context,
            [&] {
                while (!release)
                    QThread::msleep(1);
            },
            [&] { ran = true; });
    }
    release = true;
    future.waitForFinished();
    finishBackgroundWork();
    QVERIFY(!ran);
}

QTEST_MAIN(TestBackground)
#include "test_background.moc"
