#pragma once

#include <QImage>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

#include "imaging/result.h"
#include "imaging/stoptoken.h"

namespace pictra {

// How a window reads a whole photo on a worker (any thread): the image at path, or why
// it could not be read.
using PhotoLoader = std::function<imaging::Result<QImage>(const QString &path)>;

// One piece of work queued on the global thread pool by runInBackground.
class BackgroundJob
{
public:
    BackgroundJob() = default;

    // The job's stop token, made when it was queued.
    const imaging::StopToken &stop() const;
    bool isFinished() const;
    // Asks the job to stop: one not started is dropped (its work never runs, its
    // completion still does), one running sees the token at its next check.
    void requestStop() const;
    // Waits until the job's work has ended or was dropped; a queued job is never run on
    // the waiting thread.
    void wait() const;

    struct State;

private:
    friend BackgroundJob runInBackground(QObject *, std::function<void()>, std::function<void()>, imaging::StopToken);
    std::shared_ptr<State> d;
};

// Runs work on the global thread pool; done then runs on context's thread from its event
// loop, unless context is destroyed first; what done captures is released as soon as it
// has run. The thread that calls this is never blocked. stop is checked before the work
// starts: a job stopped while queued skips its work (its completion runs). An exception
// of the work (an allocation failure) ends it as if it had returned.
// The owner keeps the job and stops and waits for it before it is destroyed, so that work
// never outlives what it uses.
BackgroundJob runInBackground(QObject *context, std::function<void()> work, std::function<void()> done,
                              imaging::StopToken stop = {});

// The jobs a window started. stopAll() drops those still queued, asks the running ones
// to stop and waits for them, never running one on this thread; stopAll(false) does not
// wait, for jobs that hold nothing of the window. At destruction the jobs are stopped and
// waited for, stopped only, or left to finish (a file that must be written whole).
class BackgroundJobs
{
public:
    enum class AtEnd { StopAndWait, Stop, Finish };
    explicit BackgroundJobs(AtEnd atEnd = AtEnd::StopAndWait)
        : m_atEnd(atEnd)
    {}
    ~BackgroundJobs()
    {
        if (m_atEnd != AtEnd::Finish)
            stopAll(m_atEnd == AtEnd::StopAndWait);
    }
    BackgroundJobs(const BackgroundJobs &) = delete;
    BackgroundJobs &operator=(const BackgroundJobs &) = delete;

    void add(BackgroundJob job);
    void stopAll(bool wait = true);
    // No job is queued or running.
    bool empty() const;

private:
    AtEnd m_atEnd;
    std::vector<BackgroundJob> m_jobs;
};

// Processes events until no background work is left and its completions have run, each
// of which may start more (tests and benchmarks; windows never wait).
void finishBackgroundWork();

// Calls fn on context's thread from its event loop (a report from a worker).
void postTo(QObject *context, std::function<void()> fn);

} // namespace pictra
