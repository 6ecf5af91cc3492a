#pragma once

#include <QThread>
#include <QThreadPool>

#include <atomic>

namespace pictra::test {

// Holds every thread of the global pool until released, so that work queued meanwhile
// waits in the queue.
class PoolBlocker
{
public:
    PoolBlocker()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i)
            pool->start([this] {
                ++m_holding;
                while (!m_release)
                    QThread::msleep(1);
            });
        while (m_holding < threads)
            QThread::msleep(1);
    }
    ~PoolBlocker()
    {
        release();
        QThreadPool::globalInstance()->waitForDone();
    }
    PoolBlocker(const PoolBlocker &) = delete;
    PoolBlocker &operator=(const PoolBlocker &) = delete;
    void release() { m_release = true; }

private:
    std::atomic<int> m_holding{0};
    std::atomic<bool> m_release{false};
};

} // namespace pictra::test
