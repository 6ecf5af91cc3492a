/*
 * Runs one print job: opens a painter on a printer or another paint device, draws images with a
 * thin black frame at rectangles given in tenths of a millimetre, and closes the painter.
 * Everything a running job needs sits in Open, which exists from a successful start to finish, so
 * m_open also tells whether a job is running. Both start overloads share begin for the scaling,
 * and printImage fails until one of them has succeeded. No page break is issued, so all images
 * land on one page. Running out of memory comes back as a Failure, not as an exception.
 */
#include "imaging/printjob.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>

#include "imaging/display.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace pictra::imaging {

namespace {

// Tenths of a millimetre per inch.
constexpr double kTenthsPerInch = 254.0;

Failure printFailure(const QString &reason, int code, bool outOfMemory = false)
{
    Failure f = fail(reason, code);
    f.outOfMemory = outOfMemory;
    return f;
}

Failure noMemory()
{
    return printFailure(QStringLiteral("メモリが足りません"), kPrintOutOfMemory, true);
}

// Full-page mode comes first because outside it Qt refuses margins below the printer's minimum.
// The origin is then the corner of the paper, from which the rectangles are measured.
void fullPageNoMargins(QPrinter &printer)
{
    printer.setFullPage(true);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
}

} // namespace

struct PrintJob::Open
{
    QPainter painter;
    // A printer job keeps this default whatever the printer's resolution; a start on a plain
    // device replaces it with that device's own.
    double imageDpi = PrintJob::kPrintDpi; // pixels per inch images are drawn from, at most
    double deviceDpi = PrintJob::kPrintDpi;
    bool printer = false;
    // Images as drawn: the same QImage for every copy of one image at one size, so that
    // the PDF engine (keyed by cacheKey) embeds it once.
    struct Prepared
    {
        qint64 key;
        QSize size;
        QImage image;
    };
    std::vector<Prepared> prepared;

    // The returned reference points into prepared and holds only until the next call, which may
    // grow the vector.
    const QImage &imageFor(const QImage &image, QSize wanted)
    {
        // Each side is capped at the image's own, so pixels are only ever reduced here; the
        // painter does any enlarging. An 800 x 600 image wanted at 1182 x 886 stays 800 x 600.
        const QSize size(std::min(image.width(), wanted.width()), std::min(image.height(), wanted.height()));
        for (const Prepared &p : prepared)
            if (p.key == image.cacheKey() && p.size == size)
                return p.image;
        QImage drawn;
        if (size == image.size())
            drawn = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
        else
            drawn = scaleForDisplay(image, size);
        // A null result is turned into the exception that printImage reports as out of memory.
        if (drawn.isNull())
            throw std::bad_alloc();
        prepared.push_back({image.cacheKey(), size, std::move(drawn)});
        return prepared.back().image;
    }
};

PrintJob::PrintJob() = default;

// Ends a job still open, but its failure is lost here; call finish to learn of it.
PrintJob::~PrintJob()
{
    if (m_open)
        (void)finish();
}

void PrintJob::preparePrinter(QPrinter &printer)
{
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    fullPageNoMargins(printer);
}

bool PrintJob::isOpen() const
{
    return m_open != nullptr;
}

Result<void> PrintJob::start(QPrinter &printer, const QString &jobText)
{
    if (m_open)
        return {}; // the open job and its page go on
    try {
        // The paper the dialog left stands; only a printer without one gets A4.
        if (!printer.pageLayout().pageSize().isValid())
            printer.setPageSize(QPageSize(QPageSize::A4));
        fullPageNoMargins(printer);
        printer.setDocName(jobText);
        auto open = std::make_unique<Open>();
        if (!open->painter.begin(&printer))
            return printFailure(QStringLiteral("印刷を開始できません"), kPrintCannotBegin);
        open->printer = true;
        // Stored in m_open only after this, so a failed start leaves no job open.
        begin(*open, printer.resolution());
        m_open = std::move(open);
        return {};
    } catch (const std::bad_alloc &) {
        return noMemory();
    }
}

Result<void> PrintJob::start(QPaintDevice &device, double dotsPerInch)
{
    if (m_open)
        return {};
    // Written as a negation so that NaN is refused along with zero and negatives.
    if (!(dotsPerInch > 0))
        return printFailure(QStringLiteral("印刷を開始できません"), kPrintCannotBegin);
    try {
        auto open = std::make_unique<Open>();
        if (!open->painter.begin(&device))
            return printFailure(QStringLiteral("印刷を開始できません"), kPrintCannotBegin);
        open->imageDpi = dotsPerInch;
        begin(*open, dotsPerInch);
        m_open = std::move(open);
        return {};
    } catch (const std::bad_alloc &) {
        return noMemory();
    }
}

void PrintJob::begin(Open &open, double dotsPerInch)
{
    open.deviceDpi = dotsPerInch;
    open.painter.setRenderHint(QPainter::LosslessImageRendering);
    open.painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // One painter unit becomes a tenth of a millimetre: at 300 dots per inch it covers 300 / 254,
    // about 1.18 device pixels.
    const double perTenth = dotsPerInch / kTenthsPerInch;
    open.painter.scale(perTenth, perTenth);
}

Result<void> PrintJob::printImage(const QImage &image, const PageRect &rect)
{
    if (!m_open)
        return printFailure(QStringLiteral("印刷が開始されていません"), kPrintNotStarted);
    if (image.isNull())
        return {};
    // Normalizing accepts rectangles with swapped edges; an empty one prints nothing and counts as
    // success.
    const QRectF target = QRectF(QPointF(rect.left, rect.top), QPointF(rect.right, rect.bottom)).normalized();
    if (target.isEmpty())
        return {};
    try {
        const double dpi = m_open->imageDpi;
        // Rounded up, and at least one pixel: 1000 tenths at 300 per inch give 1181.1, so 1182.
        const QSize wanted(std::max(1, int(std::ceil(target.width() / kTenthsPerInch * dpi))),
                           std::max(1, int(std::ceil(target.height() / kTenthsPerInch * dpi))));
        const QImage &drawn = m_open->imageFor(image, wanted);
        QPainter &p = m_open->painter;
        p.drawImage(target, drawn);
        // 0.1 mm, centred on the edges: touching copies share their frame line. On a coarse
        // device (a preview on screen) at least one device pixel, as a PDF viewer draws it.
        const double width = std::max(1.0, kTenthsPerInch / m_open->deviceDpi);
        QPen pen(Qt::black, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRect(target);
        return {};
    } catch (const std::bad_alloc &) {
        return noMemory();
    }
}

Result<void> PrintJob::finish()
{
    if (!m_open)
        return {};
    // Moved out first, so the job counts as closed even when ending it fails.
    std::unique_ptr<Open> open = std::move(m_open);
    // Read before end(), after which the painter no longer has a device. The cast relies on the
    // flag set only by the QPrinter overload of start.
    QPrinter *printer = open->printer ? static_cast<QPrinter *>(open->painter.device()) : nullptr;
    const bool ended = open->painter.end();
    if (!ended || (printer && printer->printerState() == QPrinter::Error))
        return printFailure(QStringLiteral("印刷を終了できません"), kPrintCannotFinish);
    return {};
}

} // namespace pictra::imaging
