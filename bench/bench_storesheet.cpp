// store_sheet: a 2L convenience-store sheet of six 4.5 x 3.5 copies at 350 dpi, laid out,
// drawn and written as JPEG (quality 95), from the crop of a 24 MP portrait; beside
// decoding that 24 MP photo from a quality 95 JPEG.
#include "benchutil.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>

#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/trimming.h"
#include "print/storesheet.h"

#include <cstdio>

using namespace pictra;

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    imaging::configureImageLimits();
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    // The crops of a 24 MP portrait as the wizard cuts them.
    const QImage photo = bench::makePhoto(4000, 6000);
    const double s = photo.height() / 512.0;
    std::array<QImage, 5> crops;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        const imaging::CropRect r = imaging::cropRectangle(imaging::kSizeTrims[i], 15 * s, 225 * s, 178 * s);
        auto cut = imaging::cutPolygon(photo, r.xs(), r.ys());
        if (!cut) {
            std::fprintf(stderr, "bench_storesheet: cannot cut the crops\n");
            return 1;
        }
        crops[i] = std::move(cut).value();
    }
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    if (!imaging::saveImage(photo, jpeg, 95).ok()) {
        std::fprintf(stderr, "bench_storesheet: cannot write the photo\n");
        return 1;
    }

    const print::StorePaper &paper = print::kStorePapers[1]; // 2L
    print::StoreCopies copies{};
    copies[1] = 6; // 4.5 x 3.5
    const QString sheet = dir.filePath(QStringLiteral("sheet.jpg"));
    bool failed = false;
    const double sheetMs =
        bench::medianMs([&] { failed |= !print::exportStoreSheet(paper, 350, copies, crops, sheet).ok(); });
    const double decodeMs = bench::medianMs([&] { failed |= !imaging::loadImage(jpeg).ok(); });
    if (failed) {
        std::fprintf(stderr, "bench_storesheet: a sheet or the decode failed\n");
        return 1;
    }
    bench::report(QStringLiteral("store_sheet"), sheetMs, QStringLiteral("decode 24 MP"), decodeMs);
    std::printf("bench store_sheet_bytes: project %lld bytes (2L, 350 dpi, crop %dx%d)\n",
                static_cast<long long>(QFileInfo(sheet).size()), crops[1].width(), crops[1].height());
    std::fflush(stdout);
    return 0;
}
