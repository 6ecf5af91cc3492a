#pragma once

#include "imaging/result.h"

#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>

#include <memory>

class QPaintDevice;
class QPrinter;

namespace pictra::imaging {

// A rectangle on the page in tenths of a millimetre from the page's physical top-left
// corner; right and bottom are the far edges (a copy of width w at x spans x..x+w).
struct PageRect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// Failure codes of the print job (shown in parentheses after the reason).
inline constexpr int kPrintCannotBegin = 1; // the printer could not be opened
inline constexpr int kPrintNotStarted = 2; // a copy or finish without a started job
inline constexpr int kPrintCannotFinish = 3; // the page could not be completed or sent
inline constexpr int kPrintOutOfMemory = 4; // also flagged outOfMemory

// The print job (ImgKitPrint): start on a printer, print images into page rectangles
// with their outline frame, finish. The printer is set to full page with zero margins
// and the painter scaled to 0.1 mm, so rectangles land at exact tenths of a millimetre.
// Images are drawn losslessly; each distinct image is embedded once in a PDF.
//
// The outline frame is a 0.1 mm black line centred on the rectangle's edges, so copies
// that touch share one frame line and a cut along its middle gives the exact rectangle.
// An image with more pixels than kPrintDpi (photo print resolution) gives at its
// printed size is embedded reduced to that (area-averaged, once per image and size);
// smaller ones as they are.
class PrintJob
{
public:
    static constexpr int kPrintDpi = 300;

    PrintJob();
    ~PrintJob();

    // Before the printer dialog: A4 portrait, full page, zero margins, so that the
    // dialog offers A4 unless the user picks another paper.
    static void preparePrinter(QPrinter &printer);

    // Opens the job on printer with jobText as its document name. A start while a job is
    // open keeps that job and its page (jobText is then ignored).
    Result<void> start(QPrinter &printer, const QString &jobText);
    // Opens the job on any other paint device whose top-left corner is the page's, at
    // dotsPerInch device pixels per inch (a preview, a sheet image). Images are drawn
    // from at most that many pixels per inch.
    Result<void> start(QPaintDevice &device, double dotsPerInch);
    bool isOpen() const;

    // Prints image scaled to fill rect exactly, with its outline frame. A null image
    // prints nothing and is no failure.
    Result<void> printImage(const QImage &image, const PageRect &rect);

    // Ends the page and sends the job. Finishing with no open job does nothing.
    Result<void> finish();

private:
    struct Open;
    static void begin(Open &open, double dotsPerInch);
    std::unique_ptr<Open> m_open;
};

} // namespace pictra::imaging
