#include "app/background.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QThreadPool>

#include <QMetaObject>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

namespace pictra {

namespace {
// Work started and not yet completed on its context's thread.
int g_pending = 0;
} // namespace

QFuture<void> runInBackground(QObject *context, std::function<void()> work, std::function<void()> done)
{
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
    QFuture<void> future = QtConcurrent::run(std::move(work));
    watcher->setFuture(future);
    return future;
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
