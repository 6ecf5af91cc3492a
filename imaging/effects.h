#pragma once

#include "imaging/result.h"

#include <QImage>
#include <QRgb>
#include <QSize>

#include <array>
#include <functional>

namespace pictra::imaging {

// Pixel operations. Each takes its source by const reference and never changes it; a
// null source fails with no image. Results are Format_RGB32.
//
// reuse: an optional buffer for the result. When it is not shared and already has the
// source's size and format its pixels are overwritten instead of allocating a new
// image (slider releases on a 24 MP photo run without page-fault storms).

inline constexpr QRgb kWhite = 0xffffffff;

// Turns by hundredths of a degree, positive counter-clockwise on screen (-9000 is a
// quarter turn clockwise). The result is the bounding box of the turned photo, corners
// it leaves uncovered in fill. Multiples of 9000 move pixels exactly (0 is a copy);
// other angles sample bilinearly, the box being the smallest whole size that holds the
// turned photo (each side rounded up), with the photo centred in it and its edges
// blended into fill over one pixel. Results above kMaxPixels fail.
//
// stopped, when given, is asked before each band of result rows, on any of the turn's
// threads; once it returns true the bands not yet begun are skipped and the turn fails
// with the aborted failure (the reason "aborted").
Result<QImage> rotate(const QImage &source, int hundredthsOfDegree, QRgb fill = kWhite,
                      const std::function<bool()> &stopped = {});

// The same turn replacing image, for a caller that keeps no other copy of it: when image
// holds its pixels alone, the photo rows the turn has passed are given back to the
// system as it goes, so that the photo and its turn are never both held whole (quarter
// turns read the whole photo until the end and hold both). A failure leaves image as it
// was. At 0 the pixels stay where they are. A stopped turn (see rotate) leaves image
// as it was while no photo row has been given back yet, and null once one has: those
// rows are gone, so a caller that may stop the turn keeps the means to restore the
// photo (its file) or passes a photo it shares, which is left whole.
Result<void> rotateInPlace(QImage &image, int hundredthsOfDegree, QRgb fill = kWhite,
                           const std::function<bool()> &stopped = {});

// Changes in -100..100 (values outside are clamped); 0 leaves every pixel unchanged.
// One unit is 255/200 of a channel level for brightness and colour balance; the levels
// of a change are rounded once, halves to even (+20 adds 26, +60 adds 76, +100 adds
// 128), and added to each channel, clamped to 0..255.
Result<QImage> brightness(const QImage &source, int change, QImage reuse = {});
Result<QImage> colourBalance(const QImage &source, int red, int green, int blue, QImage reuse = {});

// Tone curve through five control points, applied to all three channels: monotone
// piecewise cubic (no overshoot between points), points outside 0..255 allowed, results
// clamped to 0..255; below the lowest and above the highest x the curve keeps those
// points' values. Points are taken in rising x; of points with equal x the first given
// counts. Fewer than two distinct x fail. The identity points leave pixels unchanged.
Result<QImage> toneCurve(const QImage &source, const std::array<int, 5> &xs, const std::array<int, 5> &ys,
                         QImage reuse = {});

// The same three effects on image itself, for a caller that keeps no other copy of it:
// the pixels are changed where they lie when image holds them alone (no other QImage
// shares them), which needs no second buffer and half the memory traffic; shared pixels
// are copied first, so other holders keep theirs. A failure leaves image as it was.
Result<void> adjustBrightness(QImage &image, int change);
Result<void> adjustColourBalance(QImage &image, int red, int green, int blue);
Result<void> adjustToneCurve(QImage &image, const std::array<int, 5> &xs, const std::array<int, 5> &ys);

// The axis-aligned rectangle spanned by four corners (any order), right and bottom
// exclusive: (left, top)-(right, bottom) gives right - left by bottom - top pixels.
// What lies outside the photo is fill, so the result keeps its size. A rectangle of
// zero area fails, and so does one above kMaxPixels.
Result<QImage> cutPolygon(const QImage &source, const std::array<int, 4> &xs, const std::array<int, 4> &ys,
                          QRgb fill = kWhite);

// cutPolygon a band of rows at a time, for work that takes the rows as they come: the
// same checks and failures, the same pixels, and no image of the whole cut.
class PolygonCut
{
public:
    static Result<PolygonCut> plan(const QImage &source, const std::array<int, 4> &xs, const std::array<int, 4> &ys,
                                   QRgb fill = kWhite);
    QSize size() const { return QSize(int(m_width), int(m_height)); }
    // Rows [begin, end) of the cut, Format_RGB32 pixels, into out, one row each stride
    // bytes; from any thread at once.
    void rows(int begin, int end, uchar *out, qsizetype stride) const;
    // Rows [begin, end) of the cut as they lie in the photo, when all of them lie on it
    // whole: an image on the photo's own pixels (read only, valid while this cut is), or a
    // null image when any of their pixels is off the photo.
    QImage inPhoto(int begin, int end) const;

private:
    QImage m_source; // Format_RGB32
    qint64 m_left = 0, m_top = 0, m_width = 0, m_height = 0;
    qint64 m_x0 = 0, m_x1 = 0, m_y0 = 0, m_y1 = 0; // the part on the photo
    quint32 m_fill = 0;
};

// The rectangle (left, top)-(right, bottom), right and bottom exclusive (either corner
// may come first), clipped to the photo; fails when nothing of it lies on the photo.
Result<QImage> cutRect(const QImage &source, int left, int top, int right, int bottom);

// An independent copy (its own pixels).
Result<QImage> copy(const QImage &source);

} // namespace pictra::imaging
