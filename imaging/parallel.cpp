#include "imaging/parallel.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace pictra::imaging {

namespace {

QThreadPool &pool()
{
    static QThreadPool *instance = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
        p->setObjectName(QStringLiteral("pictra-imaging"));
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
    int finished = 0;
    std::mutex mutex;
    std::condition_variable done;

    // Takes and runs bands until none is left.
    void work()
    {
        for (;;) {
            const int band = next.fetch_add(1);
            if (band >= count)
                return;
            const int begin = int(qint64(rows) * band / count);
            const int end = int(qint64(rows) * (band + 1) / count);
            (*fn)(begin, end);
            std::lock_guard lock(mutex);
            if (++finished == count)
                done.notify_all();
        }
    }
};

} // namespace

int workerThreads()
{
    return pool().maxThreadCount() + 1;
}

void forRowBands(int rows, qint64 pixelsPerRow, const std::function<void(int, int)> &fn, qint64 minPixels,
                 int bands)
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
}

} // namespace pictra::imaging
