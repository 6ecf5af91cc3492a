#include "app/background.h"

#include "imaging/pixelmemory.h"

#include <QCoreApplication>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QThreadPool>

#include <QMetaObject>
#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace pictra {

namespace {
// Work started and not yet completed on its context's thread.
int g_pending = 0;
} // namespace

struct BackgroundJob::State
{
    enum class Phase { Queued, Running, Ended };
    std::mutex lock;
    std::condition_variable ended;
    Phase phase = Phase::Queued;
    imaging::StopToken stop;
    // Finished by hand when the work ends or is dropped: a future without a runnable,
    // so that no wait on it runs the work on the waiting thread.
    QFutureInterface<void> future;

    // Ends the job once, from phase from: the work returned (Running), or it was dropped
    // before it started (Queued). False when it was not in that phase.
    bool end(Phase from)
    {
        {
            std::lock_guard locked(lock);
            if (phase != from)
                return false;
            phase = Phase::Ended;
        }
        future.reportFinished();
        ended.notify_all();
        return true;
    }
};

const imaging::StopToken &BackgroundJob::stop() const
{
    static const imaging::StopToken none;
    return d ? d->stop : none;
}

bool BackgroundJob::isFinished() const
{
    if (!d)
        return true;
    std::lock_guard locked(d->lock);
    return d->phase == State::Phase::Ended;
}

void BackgroundJob::requestStop() const
{
    if (!d)
        return;
    d->stop.requestStop();
    // The pool still runs the queued runnable later: it finds the job ended and returns.
    d->end(State::Phase::Queued);
}

void BackgroundJob::wait() const
{
    if (!d)
        return;
    std::unique_lock locked(d->lock);
    d->ended.wait(locked, [&] { return d->phase == State::Phase::Ended; });
}

BackgroundJob runInBackground(QObject *context, std::function<void()> work, std::function<void()> done,
                              imaging::StopToken stop)
{
    BackgroundJob job;
    job.d = std::make_shared<BackgroundJob::State>();
    job.d->stop = std::move(stop);
    job.d->future.reportStarted();

    auto *watcher = new QFutureWatcher<void>(context);
    ++g_pending;
    // Counted off once its completion has run, or when context is destroyed first.
    auto counted = std::make_shared<bool>(false);
    const auto countOff = [counted] {
        if (!*counted) {
            *counted = true;
            --g_pending;
        }
    };
    QObject::connect(watcher, &QObject::destroyed, countOff);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, countOff, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         // What done holds (a busy mark, a photo) goes when it returns, not with the watcher
                         // at the next deferred delete.
                         const std::function<void()> run = std::move(done);
                         done = nullptr;
                         if (run)
                             run();
                         countOff();
                     });
    watcher->setFuture(job.d->future.future());

    QThreadPool::globalInstance()->start([state = job.d, work = std::move(work)]() mutable {
        {
            std::lock_guard locked(state->lock);
            if (state->phase != BackgroundJob::State::Phase::Queued)
                return; // dropped while queued
            state->phase = BackgroundJob::State::Phase::Running;
        }
        if (!state->stop.stopRequested()) {
            try {
                work();
            } catch (...) {
                // The job ends with what it has made; its completion treats it as failed.
            }
        }
        // What the work holds goes before the completion runs, and the heap's pages it
        // freed go back to the system.
        work = nullptr;
        imaging::trimHeap();
        state->end(BackgroundJob::State::Phase::Running);
    });
    return job;
}

void BackgroundJobs::add(BackgroundJob job)
{
    m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(), [](const BackgroundJob &j) { return j.isFinished(); }),
                 m_jobs.end());
    m_jobs.push_back(std::move(job));
}

void BackgroundJobs::stopAll(bool wait)
{
    for (const BackgroundJob &job : m_jobs)
        job.requestStop();
    if (wait)
        for (const BackgroundJob &job : m_jobs)
            job.wait();
    m_jobs.clear();
}

bool BackgroundJobs::empty() const
{
    return std::all_of(m_jobs.begin(), m_jobs.end(), [](const BackgroundJob &j) { return j.isFinished(); });
}

void finishBackgroundWork()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    // Events go on meanwhile, as in the running program: progress, "中止", timers.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        pool->waitForDone(2);
        // Delivers the watchers' finished signals; a completion may start the next step.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    } while (g_pending > 0 || pool->activeThreadCount() > 0);
}

void postTo(QObject *context, std::function<void()> fn)
{
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

} // namespace pictra
