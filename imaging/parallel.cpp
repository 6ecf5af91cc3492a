#include "imaging/parallel.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

namespace pictra::imaging {

namespace {

QThreadPool &pool()
{
    static QThreadPool *instance = [] {
        auto *p = new QThreadPool;
        // One a processor: forEachInOrder's caller only hands the results on while
        // every processor runs a call; elsewhere the caller takes its share.
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        p->setObjectName(QStringLiteral("pictra-imaging"));
        // Idle workers stay: a thread started again costs more than one at rest.
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *instance;
}

// Shared by the calling thread and the helpers; helpers queued after the last band was
// taken find nothing to do, so the state outlives the call.
struct Bands
{
    const std::function<void(int, int)> *fn = nullptr;
    int rows = 0;
    int count = 0;
    std::atomic<int> next{0};
    int finished = 0; // bands taken and ended, run or skipped
    std::exception_ptr failure; // the first band's exception; the rest are skipped
    std::mutex mutex;
    std::condition_variable done;

    // Takes and runs bands until none is left. A band that throws (an allocation
    // failure) ends the call: the bands not started are skipped, and the caller rethrows
    // once none runs, so no helper calls fn after the caller has returned.
    void work()
    {
        for (;;) {
            const int band = next.fetch_add(1);
            if (band >= count)
                return;
            const int begin = int(qint64(rows) * band / count);
            const int end = int(qint64(rows) * (band + 1) / count);
            std::exception_ptr thrown;
            if (!failed.load(std::memory_order_acquire)) {
                try {
                    (*fn)(begin, end);
                } catch (...) {
                    thrown = std::current_exception();
                }
            }
            std::lock_guard lock(mutex);
            if (thrown && !failure) {
                failure = thrown;
                failed.store(true, std::memory_order_release);
            }
            if (++finished == count)
                done.notify_all();
        }
    }
    std::atomic<bool> failed{false};
};

// Shared by the waiting caller and the helpers of forEachWatched. An index is taken and
// counted as running under the lock, so that once the caller has stopped the run and
// seen nothing running, no helper calls fn again.
struct Watched
{
    const std::function<void(int)> *fn = nullptr;
    int count = 0;
    int next = 0;
    int running = 0;
    int done = 0;
    bool stopped = false;
    std::exception_ptr failure; // the first call's exception: the run stops
    std::mutex mutex;
    std::condition_variable changed;

    // Runs index i, taken under lock; returns with lock held.
    void run(std::unique_lock<std::mutex> &lock, int i)
    {
        ++running;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            (*fn)(i);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        --running;
        ++done;
        if (thrown && !failure) {
            failure = thrown;
            stopped = true;
        }
    }

    void work()
    {
        std::unique_lock lock(mutex);
        while (!stopped && next < count) {
            run(lock, next++);
            changed.notify_all();
        }
    }
};

// How long it waits with no call finishing before it takes calls itself: the helpers
// are held elsewhere, or there are none (as in a forked process). A strip of a large
// encode takes tens of milliseconds.
constexpr auto kHelpersLate = std::chrono::milliseconds(100);

// Shared by the caller and the helpers of forEachInOrder; as in Watched, an index is
// taken and counted as running under the lock.
struct Ordered
{
    const std::function<void(int)> *fn = nullptr;
    int count = 0;
    int next = 0;
    int running = 0;
    bool stopped = false;
    bool waiting = false; // the caller waits for finished[its next]
    std::vector<char> finished;
    int finishes = 0; // calls finished
    std::exception_ptr failure; // the first call's exception: the run stops
    std::mutex mutex;
    std::condition_variable changed;

    // Runs index i, taken under lock; returns with lock held.
    void run(std::unique_lock<std::mutex> &lock, int i)
    {
        ++running;
        lock.unlock();
        std::exception_ptr thrown;
        try {
            (*fn)(i);
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        --running;
        finished[size_t(i)] = 1;
        ++finishes;
        if (thrown && !failure) {
            failure = thrown;
            stopped = true;
        }
    }

    void work()
    {
        std::unique_lock lock(mutex);
        while (!stopped && next < count) {
            run(lock, next++);
            if (waiting || failure)
                changed.notify_all();
        }
    }
};

} // namespace

int workerThreads()
{
    return pool().maxThreadCount();
}

void startWorkers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Each start holds its thread until all have one, so that none takes two.
        const int helpers = workerThreads();
        auto started = std::make_shared<std::latch>(helpers);
        for (int i = 0; i < helpers; ++i)
            pool().start([started] { started->arrive_and_wait(); });
    });
}

void waitForWorkers()
{
    pool().waitForDone();
    QThreadPool::globalInstance()->waitForDone();
}

void forRowBands(int rows, qint64 pixelsPerRow, const std::function<void(int, int)> &fn, qint64 minPixels, int bands)
{
    if (rows <= 0)
        return;
    const int threads = std::min(workerThreads(), rows);
    if (threads <= 1 || qint64(rows) * pixelsPerRow < minPixels) {
        fn(0, rows);
        return;
    }
    auto state = std::make_shared<Bands>();
    state->fn = &fn;
    state->rows = rows;
    // A few bands per thread even out uneven rows (rotated edges, clipped cuts).
    state->count = std::min(rows, bands > 0 ? bands : threads * 4);
    for (int i = 1; i < std::min(threads, state->count); ++i)
        pool().start([state] { state->work(); });
    state->work();
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->finished == state->count; });
    if (state->failure)
        std::rethrow_exception(state->failure);
}

bool forEachWatched(int count, const std::function<void(int)> &fn, const std::function<bool(int)> &progress)
{
    auto state = std::make_shared<Watched>();
    state->fn = &fn;
    state->count = count;
    const int helpers = std::min(workerThreads() - 1, count);
    for (int i = 0; i < helpers; ++i)
        pool().start([state] { state->work(); });
    // The caller reports as the helpers finish; when they are late (all busy elsewhere,
    // or none at all, as in a forked process) it takes the calls itself.
    constexpr auto kLate = std::chrono::milliseconds(10);
    // With more calls than helpers the caller takes its share from the start: waiting
    // would only put its calls last.
    bool late = helpers == 0 || count > helpers;
    std::unique_lock lock(state->mutex);
    int reported = 0;
    // Until every call is reported: the helpers may have finished them all before the
    // caller first looks.
    while (reported < count) {
        if (!late && !state->changed.wait_for(lock, kLate, [&] { return state->done > reported; }))
            late = true;
        if (late && state->done == reported && !state->failure) {
            if (state->next >= count) {
                state->changed.wait(lock, [&] { return state->done > reported; });
            } else {
                state->run(lock, state->next++);
            }
        }
        if (state->failure) {
            state->changed.wait(lock, [&] { return state->running == 0; });
            std::rethrow_exception(state->failure);
        }
        // Every call that finished is reported, in order, also when several finished
        // while the caller was busy.
        const int done = state->done;
        lock.unlock();
        bool goOn = true;
        try {
            while (goOn && reported < done)
                goOn = progress(++reported);
        } catch (...) {
            lock.lock();
            state->stopped = true;
            state->changed.wait(lock, [&] { return state->running == 0; });
            throw;
        }
        lock.lock();
        if (!goOn && reported < count) {
            state->stopped = true;
            state->changed.wait(lock, [&] { return state->running == 0; });
            return false;
        }
    }
    return true;
}

bool forEachInOrder(int count, const std::function<void(int)> &fn, const std::function<bool(int)> &then)
{
    if (count <= 0)
        return true;
    auto state = std::make_shared<Ordered>();
    state->fn = &fn;
    state->count = count;
    state->finished.assign(size_t(count), 0);
    // A helper a thread: the caller hands each result on as soon as it and those
    // before it are done, which it could not while running a call of its own.
    const int helpers = std::min(workerThreads(), count);
    for (int i = 0; i < helpers; ++i)
        pool().start([state] { state->work(); });
    bool late = false;
    std::unique_lock lock(state->mutex);
    // Ends the run before an exception leaves: no helper calls fn after the return.
    const auto stopAndWait = [&] {
        if (!lock.owns_lock())
            lock.lock();
        state->stopped = true;
        state->waiting = true;
        state->changed.wait(lock, [&] { return state->running == 0; });
    };
    try {
        for (int i = 0; i < count;) {
            if (state->failure) {
                stopAndWait();
                std::rethrow_exception(state->failure);
            }
            if (state->finished[size_t(i)]) {
                lock.unlock();
                const bool goOn = then(i);
                lock.lock();
                if (!goOn) {
                    stopAndWait();
                    return false;
                }
                ++i;
            } else if (late && state->next < count) {
                state->run(lock, state->next++);
            } else {
                // The caller sleeps rather than spins: every processor has a helper, and a
                // spin would take its time.
                const int seen = state->finishes;
                state->waiting = true;
                const auto done = [&] { return state->finished[size_t(i)] != 0 || state->failure; };
                if (late || state->next >= count)
                    state->changed.wait(lock, done);
                else
                    late =
                        !state->changed.wait_for(lock, kHelpersLate, [&] { return done() || state->finishes != seen; });
                state->waiting = false;
            }
        }
    } catch (...) {
        stopAndWait();
        throw;
    }
    return true;
}

} // namespace pictra::imaging
