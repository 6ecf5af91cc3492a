// print_sheet56: the 56-copy sheet of "３＊２．５" through the grid print run into a PDF,
// beside a sheet of one copy of the same image (the photo is embedded once, so the two
// should differ little in time and size). print_allsizes: the all-sizes sheet of the five
// crops of the same photo, beside the 56-copy sheet.
#include "benchutil.h"

#include <QApplication>
#include <QFileInfo>
#include <QPrinter>
#include <QTemporaryDir>

#include "app/platform.h"
#include "imaging/effects.h"
#include "print/printrun.h"
#include "print/sheets.h"
#include "wizard/trimming.h"

#include <cstdio>

using namespace pictra;

namespace {

// Answers the printer dialog with a PDF file; reports every message on stderr.
class PdfPlatform : public Platform
{
public:
    QString output;
    int messages = 0;

    void alert(QWidget *, const QString &text) override { note(text); }
    void message(QWidget *, const QString &text) override { note(text); }
    bool confirm(QWidget *, const QString &text) override
    {
        note(text);
        return true;
    }
    std::optional<QString> openPhotoFile(QWidget *, const QString &) override { return std::nullopt; }
    bool choosePrinter(QWidget *, QPrinter &printer) override
    {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(output);
        return true;
    }

private:
    void note(const QString &text)
    {
        ++messages;
        std::fprintf(stderr, "bench_print: %s\n", qPrintable(text));
    }
};

print::GridLayout singleSizeLayout(const print::SingleSize &size, bool oneCopy)
{
    print::GridLayout layout = print::gridLayoutOf(size);
    if (oneCopy)
        layout.lastRow = layout.lastColumn = 0;
    return layout;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    auto owned = std::make_unique<PdfPlatform>();
    PdfPlatform *pdf = owned.get();
    setPlatform(std::move(owned));

    // The five crops of a 24 MP portrait, as the wizard cuts them.
    const QImage photo = bench::makePhoto(4000, 6000);
    const double s = photo.height() / 512.0;
    std::array<QImage, 5> crops;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        const wizard::CropRect r = wizard::cropRectangle(wizard::kSizeTrims[i], 15 * s, 225 * s, 178 * s);
        auto cut = imaging::cutPolygon(photo, r.xs(), r.ys());
        if (!cut) {
            std::fprintf(stderr, "bench_print: cannot cut the crops\n");
            return 1;
        }
        crops[i] = std::move(cut).value();
    }
    const print::SingleSize &e = print::kSingleSizes[0]; // Check1, size E
    const QImage &copy = crops[std::size_t(e.displayIndex)];

    const auto sheet = [&](const QString &name, bool oneCopy) {
        pdf->output = dir.filePath(name);
        const print::RunEnd end = print::image_print(nullptr, nullptr, copy, singleSizeLayout(e, oneCopy), QString());
        return end == print::RunEnd::Printed ? QFileInfo(pdf->output).size() : -1;
    };
    qint64 sheetBytes = 0;
    qint64 oneBytes = 0;
    const double sheetMs = bench::medianMs([&] { sheetBytes = sheet(QStringLiteral("sheet56.pdf"), false); });
    const double oneMs = bench::medianMs([&] { oneBytes = sheet(QStringLiteral("one.pdf"), true); });

    qint64 allBytes = 0;
    const double allMs = bench::medianMs([&] {
        pdf->output = dir.filePath(QStringLiteral("all.pdf"));
        const print::RunEnd end = print::runPrint(nullptr, nullptr, print::allSizesSheet(crops, QString()), QString());
        allBytes = end == print::RunEnd::Printed ? QFileInfo(pdf->output).size() : -1;
    });

    if (pdf->messages != 0 || sheetBytes <= 0 || oneBytes <= 0 || allBytes <= 0) {
        std::fprintf(stderr, "bench_print: a sheet was not printed\n");
        return 1;
    }
    bench::report(QStringLiteral("print_sheet56"), sheetMs, QStringLiteral("one copy"), oneMs);
    std::printf("bench print_sheet56_bytes: project %lld bytes, one copy %lld bytes, ratio %.2f (copy image %dx%d)\n",
                static_cast<long long>(sheetBytes), static_cast<long long>(oneBytes),
                double(sheetBytes) / double(oneBytes), copy.width(), copy.height());
    bench::report(QStringLiteral("print_allsizes"), allMs, QStringLiteral("print_sheet56"), sheetMs);
    std::printf("bench print_allsizes_bytes: project %lld bytes, print_sheet56 %lld bytes, ratio %.2f\n",
                static_cast<long long>(allBytes), static_cast<long long>(sheetBytes),
                double(allBytes) / double(sheetBytes));
    std::fflush(stdout);
    return 0;
}
