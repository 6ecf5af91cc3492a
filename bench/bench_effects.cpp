// Effects, display and print job on a decoded 24 MP photo:
//   rotate7_first  a photo's first 7-degree turn, in a fresh process just after loading
//                  the photo, turned in place as the wizard turns it (median over fresh
//                  processes), beside a warm turn (rotate7)
//   rotate7    a 7-degree turn, repeated, beside one memcpy pass over the photo on as
//              many threads
//   lut        one slider's effect, in place as the colour window runs it, beside the same pass
//   display    the scaled pixmap of a 300 x 350 display, beside the same pass
//   sheet56    a 56-copy sheet into a PDF through PrintJob (time and bytes)
//   crops_q75  the wizard's five crops cut and saved at quality 75 as the wizard saves
//              them (all at once), until every file's last byte is handed over, beside the linear floor of the same
//              work: tjbench's one-thread compress of the same crops divided by the worker count, and one memcpy pass
//              over the crops on as many threads for the cut. The commits (fsync and rename) are timed on a line of
//              their own.
// (memory, the peak of a whole set-up through the windows, is bench_wizard's.)
#include "benchutil.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPixmap>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>

#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/parallel.h"
#include "imaging/printjob.h"
#include "wizard/trimming.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace pictra;
using imaging::Result;

namespace {

// Landmarks of the sample portrait (head 15, nose 225, chin 178 of 512) scaled to the
// photo's height.
wizard::CropRect cropFor(const wizard::TrimConstants &k, int photoHeight)
{
    const double s = photoHeight / 512.0;
    return wizard::cropRectangle(k, 15 * s, 225 * s, 178 * s);
}

// The five crops cut and saved at 75 as the wizard makes them, timed: the cuts, the cuts
// and the writing to each file's last byte, and the commits after them. Negative on
// failure.
struct CropsTime
{
    double cutMs = -1;
    double writtenMs = -1;
    double commitMs = -1;
};

CropsTime timedFiveCrops(const QImage &photo, const QString &dir)
{
    std::vector<imaging::FileControl::Cut> cuts;
    for (const wizard::TrimConstants &k : wizard::kSizeTrims) {
        const wizard::CropRect r = cropFor(k, photo.height());
        cuts.push_back({r.xs(), r.ys(), dir + u'/' + k.code + QStringLiteral("photo.jpg")});
    }
    imaging::FileControl control;
    QElapsedTimer t;
    double cutMs = -1, writtenMs = -1;
    control.onProgress = [&](int percent) {
        if (percent >= 1 && cutMs < 0)
            cutMs = t.nsecsElapsed() / 1e6;
        if (percent >= 99 && writtenMs < 0)
            writtenMs = t.nsecsElapsed() / 1e6;
    };
    t.start();
    if (control.saveCuts(photo, cuts, 75) != imaging::FileControl::CutsEnd::Saved || writtenMs < 0)
        return {};
    return {cutMs, writtenMs, t.nsecsElapsed() / 1e6 - writtenMs};
}

// A photo's first turn: the photo loaded as the program loads it, then turned once in
// place, as the wizard hands it over.
int firstTurnRun(const QString &jpeg)
{
    Result<QImage> loaded = imaging::loadImage(jpeg);
    if (!loaded)
        return 1;
    QImage photo = std::move(loaded).value();
    QElapsedTimer t;
    t.start();
    const Result<void> turned = imaging::rotateInPlace(photo, 700);
    const double ms = t.nsecsElapsed() / 1e6;
    if (!turned)
        return 1;
    std::printf("%.3f\n", ms);
    return 0;
}

// Runs this program again with arguments; its standard output, or empty on failure.
QByteArray runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return child.readAllStandardOutput();
}

qint64 printSheet(const QImage &copyImage, const QString &pdf, int rows, int columns)
{
    QPrinter printer(QPrinter::HighResolution);
    imaging::PrintJob::preparePrinter(printer);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    imaging::PrintJob job;
    if (!job.start(printer, QStringLiteral("イメ－ジ印刷中")))
        return -1;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if (!job.printImage(copyImage, {100 + 255 * c, 100 + 305 * r, 355 + 255 * c, 405 + 305 * r}))
                return -1;
    if (!job.finish())
        return -1;
    return QFileInfo(pdf).size();
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    imaging::configureImageLimits();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args[1] == QStringLiteral("--first-turn"))
        return firstTurnRun(args[2]);

    QTemporaryDir dir;
    const QImage photo = bench::makePhoto(6000, 4000);
    const qsizetype bytes = photo.sizeInBytes();
    const int threads = imaging::workerThreads();

    // First turns first, in fresh processes, so that nothing else here counts.
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    if (!imaging::saveImage(photo, jpeg, 95)) {
        std::fprintf(stderr, "bench rotate7_first: cannot write the photo\n");
        return 1;
    }
    std::vector<double> firstTurns;
    for (int run = 0; run < 7; ++run) {
        bool ok = false;
        const double ms = runChild({QStringLiteral("--first-turn"), jpeg}).trimmed().toDouble(&ok);
        if (ok)
            firstTurns.push_back(ms);
    }

    const double pass = bench::memcpyPassMs(bytes, threads);
    const QString anchor = QStringLiteral("memcpy x%1").arg(threads);

    const double rotateMs = bench::medianMs([&] { (void)imaging::rotate(photo, 700); }, 7);
    if (firstTurns.empty()) {
        std::fprintf(stderr, "bench rotate7_first: the runs failed\n");
    } else {
        std::sort(firstTurns.begin(), firstTurns.end());
        std::printf("rotate7_first over %zu fresh processes: %.1f .. %.1f ms\n", firstTurns.size(), firstTurns.front(),
                    firstTurns.back());
        bench::report(QStringLiteral("rotate7_first"), firstTurns[firstTurns.size() / 2],
                      QStringLiteral("rotate7 warm"), rotateMs);
    }
    bench::report(QStringLiteral("rotate7"), rotateMs, anchor, pass);

    {
        // The effect into a second buffer it reuses, as for a source that must be kept.
        QImage buffer;
        const double intoMs = bench::medianMs(
            [&] {
                Result<QImage> out = imaging::brightness(photo, 10, std::move(buffer));
                buffer = std::move(out).value();
            },
            9);
        std::printf("lut into a second buffer: %.1f ms\n", intoMs);
    }
    QImage adjusted = *imaging::copy(photo);
    int sign = 1;
    const double lutMs = bench::medianMs(
        [&] {
            (void)imaging::adjustBrightness(adjusted, 10 * sign);
            sign = -sign;
        },
        9);
    adjusted = QImage();
    bench::report(QStringLiteral("lut"), lutMs, anchor, pass);

    const QSize box(300, 350);
    const QSize drawn = imaging::fitRect(photo.size(), box).size().toSize();
    const double displayMs =
        bench::medianMs([&] { (void)QPixmap::fromImage(imaging::scaleForDisplay(photo, drawn)); }, 9);
    bench::report(QStringLiteral("display"), displayMs, anchor, pass);

    {
        // The size E crop of the photo, as the print-by-size window holds it.
        const wizard::CropRect r = cropFor(wizard::kSizeTrims[4], photo.height());
        const QImage copyImage = *imaging::cutPolygon(photo, r.xs(), r.ys());
        const QString pdf = dir.filePath(QStringLiteral("sheet.pdf"));
        qint64 sheetBytes = 0;
        const double sheetMs = bench::medianMs([&] { sheetBytes = printSheet(copyImage, pdf, 8, 7); }, 7);
        const qint64 oneBytes = printSheet(copyImage, dir.filePath(QStringLiteral("one.pdf")), 1, 1);
        std::printf("bench %s: project %.1f ms (goal < 20), pdf %lld bytes, one copy %lld bytes, ratio %.2f "
                    "(goal < 2), copy image %dx%d\n",
                    qPrintable(bench::benchName(QStringLiteral("sheet56"))), sheetMs,
                    static_cast<long long>(sheetBytes), static_cast<long long>(oneBytes),
                    oneBytes > 0 ? double(sheetBytes) / double(oneBytes) : 0.0, copyImage.width(), copyImage.height());
        std::fflush(stdout);
    }

    {
        const QString out = dir.filePath(QStringLiteral("crops"));
        QDir().mkpath(out);
        std::vector<double> cutMs, writtenMs, commitMs;
        (void)timedFiveCrops(photo, out); // warm-up
        for (int run = 0; run < 7; ++run) {
            const CropsTime crops = timedFiveCrops(photo, out);
            if (crops.writtenMs < 0) {
                std::fprintf(stderr, "bench crops_q75: a crop failed\n");
                return 1;
            }
            cutMs.push_back(crops.cutMs);
            writtenMs.push_back(crops.writtenMs);
            commitMs.push_back(crops.commitMs);
        }
        double tjMs = 0;
        qsizetype cropBytes = 0;
        for (const wizard::TrimConstants &k : wizard::kSizeTrims) {
            const wizard::CropRect r = cropFor(k, photo.height());
            const QImage crop = *imaging::cutPolygon(photo, r.xs(), r.ys());
            cropBytes += crop.sizeInBytes();
            const double ms = bench::tjbenchCompressMs(crop, 75, QStringLiteral("420"));
            if (ms <= 0) {
                tjMs = 0;
                break;
            }
            tjMs += ms;
        }
        if (tjMs <= 0)
            std::fprintf(stderr, "bench crops_q75: tjbench missing or failed\n");
        const int workers = bench::benchWorkers();
        const double cutFloorMs = tjMs > 0 ? bench::memcpyPassMs(cropBytes, workers) : 0;
        bench::report(QStringLiteral("crops_q75"), bench::median(writtenMs),
                      QStringLiteral("tjbench compress x5 / %1 + memcpy x%1").arg(workers),
                      tjMs > 0 ? tjMs / workers + cutFloorMs : 0);
        std::printf("%s: the cuts %.1f ms of it (memcpy x%d %.1f ms), then the commits (fsync, rename) %.1f ms\n",
                    qPrintable(bench::benchName(QStringLiteral("crops_q75"))), bench::median(cutMs), workers,
                    cutFloorMs, bench::median(commitMs));
        std::fflush(stdout);
    }
    return 0;
}
