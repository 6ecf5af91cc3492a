#include "benchutil.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace pictra::bench {

double medianMs(const std::function<void()> &fn, int runs)
{
    fn();
    std::vector<double> times;
    times.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const QString &name, double projectMs, const QString &anchorName, double anchorMs)
{
    std::printf("bench %s: project %.1f ms, %s %.1f ms, ratio %.2f\n", qPrintable(name), projectMs,
                qPrintable(anchorName), anchorMs, anchorMs > 0 ? projectMs / anchorMs : 0.0);
    std::fflush(stdout);
}

QImage makePhoto(int width, int height, unsigned seed)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        const float fy = float(y) / height;
        for (int x = 0; x < width; ++x) {
            const float fx = float(x) / width;
            const float n = noise(rng);
            const auto clamp = [](float v) { return int(std::clamp(v, 0.0f, 255.0f)); };
            line[x] = qRgb(clamp(60 + 150 * fx + n), clamp(90 + 120 * fy + n), clamp(200 - 120 * fx * fy + n));
        }
    }
    return image;
}

double memcpyPassMs(qsizetype bytes, int threads, int runs)
{
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    threads = std::max(1, threads);
    return medianMs(
        [&] {
            std::vector<std::thread> pool;
            const qsizetype chunk = (bytes + threads - 1) / threads;
            for (int i = 0; i < threads; ++i) {
                const qsizetype begin = i * chunk;
                const qsizetype n = std::min(chunk, bytes - begin);
                if (n > 0)
                    pool.emplace_back([&, begin, n] { std::memcpy(dst.data() + begin, src.data() + begin, n); });
            }
            for (auto &t : pool)
                t.join();
        },
        runs);
}

double peakRssMb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

} // namespace pictra::bench
