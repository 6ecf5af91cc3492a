#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace pictra::bench {

// Median wall time of fn over runs runs (after one warm-up run), in milliseconds.
double medianMs(const std::function<void()> &fn, int runs = 7);

// The median of times (not empty).
double median(std::vector<double> times);

// One line of the report:
// "bench <name>: project <ms> ms, <anchor name> <ms> ms, ratio <project/anchor>".
// The name ends in PICTRA_BENCH_SUFFIX when that is set (scripts/bench runs every program
// again on two cores with "_2w").
void report(const QString &name, double projectMs, const QString &anchorName, double anchorMs);

// The name as report() prints it.
QString benchName(const QString &name);

// Threads the project's pixel work runs on here (imaging::workerThreads()), for anchors
// that are a single-thread tool's time divided by it: the linear floor of the same work
// on as many threads.
int benchWorkers();

// A photo-like test image: smooth gradients with noise, deterministic for a seed.
QImage makePhoto(int width = 6000, int height = 4000, unsigned seed = 1);

// One read and write pass over bytes bytes split over threads threads (memcpy).
double memcpyPassMs(qsizetype bytes, int threads, int runs = 7);

// One save through a file control, timed to the moment it reports 99 percent (a large
// JPEG's last byte handed to the file, before the commit) and to its end (the commit's
// fsync and rename done). Both negative when the save fails.
struct SaveTime
{
    double writtenMs = -1;
    double wholeMs = -1;
};
SaveTime timedSave(const QImage &image, const QString &path, int quality);

// Milliseconds per image of libjpeg-turbo's tjbench run with arguments (a file, and what
// to do with it; "-quiet -bgrx -nowrite" and a second of timing are added), from the
// column of its table holding Mpixels/s (negative counts from the end): the median of
// runs runs. 0 when tjbench is missing or says nothing usable.
double tjbenchMs(QStringList arguments, int column, qint64 pixels, int runs = 7);

// Writes image as a camera writes a photo: baseline JPEG at quality, 4:2:0 chroma, the
// standard tables, one scan without restart markers. False on failure.
bool writeCameraJpeg(const QImage &image, const QString &path, int quality);

// Peak resident memory of this program so far (since its start, not that of the process
// that started it), in megabytes.
double peakRssMb();

// Milliseconds libjpeg-turbo's tjbench takes to compress image (its pixels given as
// BGRX, as Format_RGB32 holds them) at quality with chroma subsampling "420", "422" or
// "444": the median of runs runs, each averaging over a second of repeats. 0 when
// tjbench is missing or fails.
double tjbenchCompressMs(const QImage &image, int quality, const QString &subsampling, int runs = 5);

} // namespace pictra::bench
