#include "benchutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "imaging/files.h"
#include "imaging/parallel.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <jpeglib.h>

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

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QString benchName(const QString &name)
{
    return name + qEnvironmentVariable("PICTRA_BENCH_SUFFIX");
}

int benchWorkers()
{
    return imaging::workerThreads();
}

void report(const QString &name, double projectMs, const QString &anchorName, double anchorMs)
{
    std::printf("bench %s: project %.1f ms, %s %.1f ms, ratio %.2f\n", qPrintable(benchName(name)), projectMs,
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

SaveTime timedSave(const QImage &image, const QString &path, int quality)
{
    imaging::FileControl control;
    QElapsedTimer t;
    double written = -1;
    control.onProgress = [&](int percent) {
        if (percent >= 99 && written < 0)
            written = t.nsecsElapsed() / 1e6;
    };
    t.start();
    if (!control.save(image, path, quality).ok() || written < 0)
        return {};
    return {written, t.nsecsElapsed() / 1e6};
}

bool writeCameraJpeg(const QImage &image, const QString &path, int quality)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    cinfo.input_components = 4;
    cinfo.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        auto row = const_cast<JSAMPROW>(image.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    QFile file(path);
    const bool written = file.open(QIODevice::WriteOnly)
                         && file.write(reinterpret_cast<const char *>(out), qint64(size)) == qint64(size);
    std::free(out);
    return written;
}

namespace {

// Milliseconds per image from one run of tjbench's "-quiet" table: the given column
// (negative counts from the end) holds Mpixels/s. 0 when tjbench is missing or says
// nothing usable.
double tjbenchOnceMs(const QStringList &arguments, int column, qint64 pixels)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("tjbench"));
    if (program.isEmpty()) {
        std::fprintf(stderr, "bench: tjbench not found (libjpeg-turbo-progs)\n");
        return 0;
    }
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(600'000) || process.exitCode() != 0) {
        std::fprintf(stderr, "bench: tjbench failed: %s\n", qPrintable(process.readAllStandardError()));
        return 0;
    }
    const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split(u'\n');
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QStringList fields = lines[i].simplified().split(u' ');
        if (fields.size() < 8 || !fields[0].startsWith(QStringLiteral("BGRX")))
            continue;
        const QString field = fields.value(column < 0 ? fields.size() + column : column);
        bool ok = false;
        const double mpixelsPerSecond = field.toDouble(&ok);
        if (ok && mpixelsPerSecond > 0)
            return double(pixels) / (mpixelsPerSecond * 1e6) * 1000.0;
    }
    std::fprintf(stderr, "bench: no figure in tjbench's output\n");
    return 0;
}

} // namespace

// The median of runs runs of tjbench, each timing itself over a second.
double tjbenchMs(QStringList arguments, int column, qint64 pixels, int runs)
{
    arguments << QStringLiteral("-quiet") << QStringLiteral("-bgrx") << QStringLiteral("-nowrite")
              << QStringLiteral("-benchtime") << QStringLiteral("1") << QStringLiteral("-warmup")
              << QStringLiteral("0.5");
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double ms = tjbenchOnceMs(arguments, column, pixels);
        if (ms <= 0)
            return 0;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double peakRssMb()
{
    // The high-water mark of this program's own memory: getrusage's maximum also holds
    // that of the process it was started from (kept across exec), which for a set-up
    // run in a fresh process is the parent's, photos and all.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            if (line.startsWith("VmHWM:")) {
                bool ok = false;
                const double kb = line.mid(6).trimmed().split(' ').value(0).toDouble(&ok);
                if (ok)
                    return kb / 1024.0;
            }
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

double tjbenchCompressMs(const QImage &image, int quality, const QString &subsampling, int runs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("tjbench"));
    QTemporaryDir dir;
    if (program.isEmpty() || !dir.isValid() || image.isNull())
        return 0;
    // Binary PPM, the input tjbench reads; it converts to BGRX itself before timing.
    const QString ppm = dir.filePath(QStringLiteral("image.ppm"));
    {
        QFile file(ppm);
        if (!file.open(QIODevice::WriteOnly))
            return 0;
        QByteArray data = QByteArrayLiteral("P6\n") + QByteArray::number(image.width()) + ' '
                          + QByteArray::number(image.height()) + "\n255\n";
        const qsizetype header = data.size();
        data.resize(header + qsizetype(image.width()) * image.height() * 3);
        char *out = data.data() + header;
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < rgb.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
            for (int x = 0; x < rgb.width(); ++x) {
                *out++ = char(qRed(line[x]));
                *out++ = char(qGreen(line[x]));
                *out++ = char(qBlue(line[x]));
            }
        }
        if (file.write(data) != data.size())
            return 0;
    }
    const QStringList arguments{ppm,
                                QString::number(quality),
                                QStringLiteral("-subsamp"),
                                subsampling,
                                QStringLiteral("-componly"),
                                QStringLiteral("-quiet"),
                                QStringLiteral("-bgrx"),
                                QStringLiteral("-nowrite"),
                                QStringLiteral("-benchtime"),
                                QStringLiteral("1"),
                                QStringLiteral("-warmup"),
                                QStringLiteral("0.5")};
    std::vector<double> times;
    for (int i = 0; i < std::max(1, runs); ++i) {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(600'000) || process.exitCode() != 0)
            return 0;
        // The result line: "BGRX (TD)  4:2:0  75  width  height  <compress Mpixels/s> ...".
        double ms = 0;
        const QStringList lines = QString::fromLocal8Bit(process.readAllStandardOutput()).split(u'\n');
        for (const QString &line : lines) {
            const QStringList fields = line.simplified().split(u' ');
            bool ok = false;
            const double mpixelsPerSecond =
                fields.size() > 6 && fields[0] == QStringLiteral("BGRX") ? fields[6].toDouble(&ok) : 0.0;
            if (ok && mpixelsPerSecond > 0)
                ms = double(image.width()) * image.height() / (mpixelsPerSecond * 1e6) * 1000.0;
        }
        if (ms <= 0)
            return 0;
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace pictra::bench
