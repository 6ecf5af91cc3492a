#pragma once

#include "imaging/printjob.h"

#include <QImage>
#include <QList>
#include <QRgb>
#include <QString>

namespace pictra::test {

// Reads printed PDF files with the poppler tools (pdfinfo, pdftoppm, pdfimages).

struct PdfInfo
{
    int pages = 0;
    double widthPt = 0;
    double heightPt = 0;
    QString title;
};

// A4 in points.
inline constexpr double kA4WidthPt = 595.276;
inline constexpr double kA4HeightPt = 841.890;

// Empty error on success.
PdfInfo pdfInfo(const QString &pdf, QString *error);

// The first page at 254 dpi without anti-aliasing: one pixel is 0.1 mm, so pixel
// coordinates are page coordinates.
QImage rasterise(const QString &pdf, QString *error);
// The first page at dpi, without anti-aliasing.
QImage rasterise(const QString &pdf, double dpi, QString *error);

// The images the page draws, one row per drawing, with the PDF object each comes from.
struct PdfImage
{
    int width = 0;
    int height = 0;
    int object = 0;
};
QList<PdfImage> pdfImages(const QString &pdf, QString *error);
// Number of distinct image objects among images.
int distinctObjects(const QList<PdfImage> &images);
// The embedded images as decoded, in the order pdfimages writes them.
QList<QImage> extractImages(const QString &pdf, QString *error);

// One copy expected on the sheet: its rectangle and the flat colour of its photo.
struct ExpectedCopy
{
    imaging::PageRect rect;
    QRgb colour;
};

// Checks a rasterised sheet of flat-colour copies against the copies expected:
// - along lines through every copy, each dark frame line lies on an expected edge (in
//   one of the two pixels that meet there), and each expected edge has its frame line;
// - each copy is filled with its colour up to the pixels next to its frame lines;
// - everything outside every copy and its frame is blank paper.
// Returns an empty text when the sheet matches, else the first difference.
// pixelsPerTenth is the raster's scale (1 for a PDF page at 254 dpi, 300 / 254 for a
// 300 dpi sheet image): a frame line must lie within 0.1 mm of its edge. Within the
// rectangles of marks (0.1 mm) non-blank pixels are allowed.
QString sheetProblem(const QImage &raster, const QList<ExpectedCopy> &copies, double pixelsPerTenth = 1.0,
                     const QList<QRect> &marks = {});

// A flat photo of colour.
QImage flatPhoto(QRgb colour, int width = 40, int height = 48);

} // namespace pictra::test
