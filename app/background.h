#pragma once

#include <QFuture>
#include <QImage>
#include <QObject>

#include <functional>

#include "imaging/result.h"

namespace pictra {

// How a window reads a whole photo on a worker (any thread): the image at path, or why
// it could not be read.
using PhotoLoader = std::function<imaging::Result<QImage>(const QString &path)>;

// Runs work on the global thread pool; done then runs on context's thread from its event
// loop, unless context is destroyed first; what done captures is released as soon as it
// has run. The thread that calls this is never blocked.
// The owner waits for the future before it is destroyed, so that work never outlives
// what it uses.
QFuture<void> runInBackground(QObject *context, std::function<void()> work, std::function<void()> done);

// Processes events until no background work is left and its completions have run, each
// of which may start more (tests and benchmarks; windows never wait).
void finishBackgroundWork();

// Calls fn on context's thread from its event loop (a report from a worker).
void postTo(QObject *context, std::function<void()> fn);

} // namespace pictra
