#pragma once

#include <QtGlobal>

#include <functional>

namespace pictra::imaging {

// In every run below, a call that throws (an allocation failure) ends the run: calls not
// started are skipped, and once none is running the first exception is rethrown on the
// calling thread.

// Threads the pixel operations split their work over (the calling thread included).
int workerThreads();

// Starts the pool's threads now (once; later calls do nothing) and returns without
// waiting for them, so that the first pixel work finds them ready.
void startWorkers();

// Returns once every helper has finished its work and is back at rest, holding no lock of
// the pool: a process forked after it finds none held.
void waitForWorkers();

// Runs fn(begin, end) over consecutive bands of rows 0..rows, on up to workerThreads()
// threads; the calling thread takes bands too and returns when every band is done.
// Work below about minPixels pixels runs on the calling thread alone. bands is the number
// of bands (at most rows); 0 takes a few per thread.
void forRowBands(int rows, qint64 pixelsPerRow, const std::function<void(int begin, int end)> &fn,
                 qint64 minPixels = 1 << 16, int bands = 0);

// Runs fn(i) for every i in 0..count on the worker threads while the calling thread
// waits, calling progress(done) on the calling thread for done = 1..count as they finish
// (it takes calls itself when the helpers are late, or there are none, as in a forked
// process). When progress returns false the calls not yet started are skipped and it
// returns false.
bool forEachWatched(int count, const std::function<void(int i)> &fn, const std::function<bool(int done)> &progress);

// Runs fn(i) for every i in 0..count on the worker threads, and then(i) on the calling
// thread for i = 0..count in that order, each as soon as fn(i) and those before it have
// returned. The calling thread only waits and runs then while the helpers take the calls;
// when no call has finished for a while (the helpers are held elsewhere, or there are
// none, as in a forked process) it runs calls of fn itself whenever the next then cannot
// run yet, so the work is done also when no helper comes. When then returns false the
// calls of fn not yet started are skipped, those running are awaited, and it returns
// false.
bool forEachInOrder(int count, const std::function<void(int i)> &fn, const std::function<bool(int i)> &then);

} // namespace pictra::imaging
