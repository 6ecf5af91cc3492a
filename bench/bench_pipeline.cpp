// pipeline_fresh: the whole job on a 24 MP camera photo (quality 92, 4:2:0, no restart
// markers) in a fresh process, as a user meets it after starting the program: load,
// turn 7 degrees in place, brightness and contrast in place, save at 100, the five crops
// cut and saved at 75 (each save until its last byte is handed to the file), beside the
// sum of the floors of those steps on this machine's workers: tjbench's one-thread
// decode and compress divided by the worker count, and one memcpy pass over the image
// for each pass of a turn, an effect or a cut. The median over fresh processes; every
// step's fresh figure is printed beside the same step in a process that has run the job
// before (warm), with the page faults the step took in each (first touches of memory the
// process had not used yet; a huge page counts once).
#include "benchutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include "imaging/effects.h"
#include "imaging/files.h"
#include "wizard/trimming.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <sys/resource.h>

using namespace pictra;
using imaging::Result;

namespace {

constexpr int kSteps = 6;
const char *const kStepNames[kSteps] = {"load", "turn", "brightness", "contrast", "save_q100", "crops_q75"};

// The five crops of the sample portrait's marks (head 15, nose 225, chin 178 of 512)
// scaled to the photo, saved in dir.
std::vector<imaging::FileControl::Cut> cutsFor(const QImage &photo, const QString &dir)
{
    std::vector<imaging::FileControl::Cut> cuts;
    const double s = photo.height() / 512.0;
    for (const wizard::TrimConstants &k : wizard::kSizeTrims) {
        const wizard::CropRect r = wizard::cropRectangle(k, 15 * s, 225 * s, 178 * s);
        cuts.push_back({r.xs(), r.ys(), dir + u'/' + k.code + QStringLiteral("photo.jpg")});
    }
    return cuts;
}

// Minor page faults of the whole process so far.
double pageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// The job once: each step's milliseconds, then each step's page faults; empty on failure.
std::vector<double> runJob(const QString &jpeg, const QString &dir)
{
    std::vector<double> ms, faults;
    double faultsBefore = pageFaults();
    const auto stepFaults = [&] {
        const double now = pageFaults();
        faults.push_back(now - faultsBefore);
        faultsBefore = now;
    };
    QElapsedTimer t;
    t.start();
    Result<QImage> loaded = imaging::loadImage(jpeg);
    if (!loaded)
        return {};
    QImage photo = std::move(loaded).value();
    ms.push_back(t.nsecsElapsed() / 1e6);
    stepFaults();
    t.restart();
    if (!imaging::rotateInPlace(photo, 700))
        return {};
    ms.push_back(t.nsecsElapsed() / 1e6);
    stepFaults();
    t.restart();
    if (!imaging::adjustBrightness(photo, 10))
        return {};
    ms.push_back(t.nsecsElapsed() / 1e6);
    stepFaults();
    t.restart();
    if (!imaging::adjustToneCurve(photo, {0, 64, 128, 192, 255}, {0, 44, 128, 212, 255}))
        return {};
    ms.push_back(t.nsecsElapsed() / 1e6);
    stepFaults();
    const bench::SaveTime save = bench::timedSave(photo, dir + QStringLiteral("/working.jpg"), 100);
    if (save.writtenMs < 0)
        return {};
    ms.push_back(save.writtenMs);
    stepFaults();
    imaging::FileControl control;
    double writtenMs = -1;
    control.onProgress = [&](int percent) {
        if (percent >= 99 && writtenMs < 0)
            writtenMs = t.nsecsElapsed() / 1e6;
    };
    const auto cuts = cutsFor(photo, dir);
    t.restart();
    if (control.saveCuts(photo, cuts, 75) != imaging::FileControl::CutsEnd::Saved || writtenMs < 0)
        return {};
    ms.push_back(writtenMs);
    stepFaults();
    ms.insert(ms.end(), faults.begin(), faults.end());
    return ms;
}

// The median of each of a run's figures (steps' milliseconds, then their faults).
std::vector<double> medians(const std::vector<std::vector<double>> &runs)
{
    std::vector<double> out;
    for (int s = 0; s < 2 * kSteps; ++s) {
        std::vector<double> step;
        for (const auto &run : runs)
            step.push_back(run[size_t(s)]);
        out.push_back(bench::median(step));
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    imaging::configureImageLimits();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--fresh")) {
        const std::vector<double> ms = runJob(args[2], args[3]);
        if (ms.empty())
            return 1;
        for (const double m : ms)
            std::printf("%.3f\n", m);
        return 0;
    }

    QTemporaryDir dir;
    const QImage source = bench::makePhoto(6000, 4000);
    const QString jpeg = dir.filePath(QStringLiteral("camera.jpg"));
    if (!dir.isValid() || !bench::writeCameraJpeg(source, jpeg, 92)) {
        std::fprintf(stderr, "bench pipeline_fresh: cannot write the photo\n");
        return 1;
    }

    std::vector<std::vector<double>> fresh;
    for (int run = 0; run < 7; ++run) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--fresh"), jpeg, dir.path()});
        if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            continue;
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        std::vector<double> ms;
        for (const QByteArray &line : lines)
            ms.push_back(line.toDouble());
        if (int(ms.size()) == 2 * kSteps)
            fresh.push_back(ms);
    }
    std::vector<std::vector<double>> warm;
    (void)runJob(jpeg, dir.path()); // warm-up
    for (int run = 0; run < 7; ++run) {
        std::vector<double> ms = runJob(jpeg, dir.path());
        if (!ms.empty())
            warm.push_back(ms);
    }
    if (fresh.empty() || warm.empty()) {
        std::fprintf(stderr, "bench pipeline_fresh: the job failed\n");
        return 1;
    }

    // The floors, on the turned photo where the step works on it.
    const int workers = bench::benchWorkers();
    const qint64 pixels = qint64(source.width()) * source.height();
    QImage turned = source;
    (void)imaging::rotateInPlace(turned, 700);
    const qsizetype turnedBytes = turned.sizeInBytes();
    qsizetype cropBytes = 0;
    double cropsCompressMs = 0;
    for (const auto &cut : cutsFor(turned, dir.path())) {
        const QImage crop = *imaging::cutPolygon(turned, cut.xs, cut.ys);
        cropBytes += crop.sizeInBytes();
        cropsCompressMs += bench::tjbenchCompressMs(crop, 75, QStringLiteral("420"));
    }
    const double decodeMs = bench::tjbenchMs({jpeg}, -1, pixels);
    const double saveMs = bench::tjbenchCompressMs(turned, 100, QStringLiteral("444"));
    if (decodeMs <= 0 || saveMs <= 0 || cropsCompressMs <= 0) {
        std::fprintf(stderr, "bench pipeline_fresh: tjbench missing or failed\n");
        return 1;
    }
    const double turnedPass = bench::memcpyPassMs(turnedBytes, workers);
    const std::array<double, kSteps> floors = {
        decodeMs / workers, turnedPass,       turnedPass,
        turnedPass,         saveMs / workers, cropsCompressMs / workers + bench::memcpyPassMs(cropBytes, workers)};

    const std::vector<double> freshMs = medians(fresh), warmMs = medians(warm);
    double freshSum = 0, floorSum = 0;
    for (int s = 0; s < kSteps; ++s) {
        std::printf("%s %s: fresh %.1f ms, warm %.1f ms, floor %.1f ms, fresh/floor %.2f; page faults fresh %.0f, "
                    "warm %.0f\n",
                    qPrintable(bench::benchName(QStringLiteral("pipeline_fresh"))), kStepNames[s], freshMs[size_t(s)],
                    warmMs[size_t(s)], floors[size_t(s)], freshMs[size_t(s)] / floors[size_t(s)],
                    freshMs[size_t(kSteps + s)], warmMs[size_t(kSteps + s)]);
        freshSum += freshMs[size_t(s)];
        floorSum += floors[size_t(s)];
    }
    std::fflush(stdout);
    bench::report(QStringLiteral("pipeline_fresh"), freshSum,
                  QStringLiteral("floors summed (%1 fresh processes)").arg(fresh.size()), floorSum);
    return 0;
}
