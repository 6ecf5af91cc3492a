// load_abort: how long a 100 MP photo's load (a camera JPEG: one piece, no restart
// markers; and a PNG) takes to end after "中止" asks it to, measured from the request on
// another thread, as the progress window's button makes it, to the load's return. Several
// stops at different points of the load; the median and the slowest are printed beside
// the 100 ms the button is allowed.
#include "benchutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "imaging/files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace pictra;

namespace {

constexpr double kAllowedMs = 100;

// Milliseconds from each abort request to the load's end; stops are spread over the
// load, from its first progress report to about its middle.
std::vector<double> stopTimes(const QString &path, int stops)
{
    std::vector<double> times;
    for (int i = 0; i < stops; ++i) {
        imaging::FileControl file;
        std::atomic<int> percent{-1};
        file.onProgress = [&percent](int p) { percent = p; };
        const int stopAt = 1 + i * 50 / std::max(1, stops);
        QElapsedTimer sinceRequest;
        std::thread loader([&] { (void)file.load(path); });
        while (percent.load() < stopAt)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        sinceRequest.start();
        file.requestAbort();
        loader.join();
        times.push_back(double(sinceRequest.nsecsElapsed()) / 1e6);
    }
    return times;
}

void reportStops(const char *name, const QString &path)
{
    std::vector<double> times = stopTimes(path, 7);
    if (times.empty())
        return;
    const double slowest = *std::max_element(times.begin(), times.end());
    const double median = bench::median(times);
    std::printf("bench %s: project %.1f ms, allowed %.0f ms, ratio %.2f (slowest %.1f ms of %zu stops)\n",
                qPrintable(bench::benchName(QString::fromLatin1(name))), median, kAllowedMs, median / kAllowedMs,
                slowest, times.size());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QImage photo = bench::makePhoto(10000, 10000, 7);
    const QString jpeg = dir.filePath(QStringLiteral("large.jpg"));
    const QString png = dir.filePath(QStringLiteral("large.png"));
    // A camera's file: written in one piece, as other programs write it.
    if (!photo.save(jpeg, "JPEG", 92) || !photo.save(png, "PNG", 90)) {
        std::fprintf(stderr, "bench_abort: could not write the test photos\n");
        return 1;
    }
    reportStops("load_abort", jpeg);
    reportStops("load_abort_png", png);
    return 0;
}
