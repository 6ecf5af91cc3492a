#pragma once

#include <QFuture>
#include <QObject>

#include <functional>

namespace pictra {

// Runs work on the global thread pool; done then runs on context's thread from its event
// loop, unless context is destroyed first. The thread that calls this is never blocked.
// The owner waits for the future before it is destroyed, so that work never outlives
// what it uses.
QFuture<void> runInBackground(QObject *context, std::function<void()> work, std::function<void()> done);

// Calls fn on context's thread from its event loop (a report from a worker).
void postTo(QObject *context, std::function<void()> fn);

} // namespace pictra
