/*
 * Holds photo reads at a latch so a test can look at the program while loading is under way. Each
 * read notes its path and thread under a mutex, sleeps until open() is called, then loads the
 * file. Once opened, the latch stays open.
 */
#include "latchloader.h"

#include "imaging/files.h"

#include <QTest>
#include <QThread>

#include <condition_variable>
#include <mutex>

namespace pictra::test {

struct LatchLoader::State
{
    mutable std::mutex mutex;
    std::condition_variable opened;
    bool isOpen = false;
    QStringList paths;
    bool onCreator = false;
    QThread *creator = QThread::currentThread();
};

LatchLoader::LatchLoader()
    : m_state(std::make_shared<State>())
{}

LatchLoader::~LatchLoader()
{
    open();
}

PhotoLoader LatchLoader::loader() const
{
    // The lambda shares ownership of the state, so a read still running after the LatchLoader is
    // gone has a valid mutex and latch.
    return [state = m_state](const QString &path) -> imaging::Result<QImage> {
        {
            std::unique_lock lock(state->mutex);
            state->paths << path;
            state->onCreator = state->onCreator || QThread::currentThread() == state->creator;
            // Waiting releases the mutex, which lets open() and paths() in.
            state->opened.wait(lock, [&] { return state->isOpen; });
        }
        return imaging::loadImage(path);
    };
}

void LatchLoader::open()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->isOpen = true;
    }
    m_state->opened.notify_all();
}

bool LatchLoader::waitForReads(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return paths().size() >= count; }, timeoutMs);
}

QStringList LatchLoader::paths() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->paths;
}

bool LatchLoader::allOffThisThread() const
{
    std::lock_guard lock(m_state->mutex);
    return !m_state->onCreator;
}

} // namespace pictra::test
