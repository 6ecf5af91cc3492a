#pragma once

#include <QtGlobal>

#include <functional>

namespace pictra::imaging {

// Threads the pixel operations split their work over (the calling thread included).
int workerThreads();

// Runs fn(begin, end) over consecutive bands of rows 0..rows, on up to workerThreads()
// threads; the calling thread takes bands too and returns when every band is done.
// Work below about minPixels pixels runs on the calling thread alone. bands is the number
// of bands (at most rows); 0 takes a few per thread.
void forRowBands(int rows, qint64 pixelsPerRow, const std::function<void(int begin, int end)> &fn,
                 qint64 minPixels = 1 << 16, int bands = 0);

} // namespace pictra::imaging
