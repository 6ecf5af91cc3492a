/*
 * Settles how high each detected head reaches by weighing the edge scan's result, the person's
 * outline and the face's proportions. findFaces() runs the chain: detection on the reduced copy,
 * then settleHeadTops(), then refinement on the full photo. settleHeadTops() converts a face to
 * pixels of the reduced copy, gets a person mask there, lets outlineHeadTop(), confirmedEdge() and
 * chooseHeadTop() decide, and writes a new result back in photo pixels. Rows grow downwards, so
 * the smaller y is the higher head top in the comparisons.
 */
#include "facemask/facemask.h"

#include "face/headtop.h"
#include "face/points.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pictra::facemask {

namespace {

using namespace face::point;
using face::mean;

double browOf(const std::array<QPointF, 68> &points)
{
    return face::browTop(points);
}

} // namespace

// The mask gives a first row and the colours near it correct it. A null photo or a mask of another
// size gives nothing, since a row found in the one is used to read the other.
std::optional<int> outlineHeadTop(const QImage &photo, const outline::PersonMask &mask, const face::FaceMarks &marks)
{
    if (photo.isNull() || mask.alpha.size() != photo.size())
        return std::nullopt;
    const double eyes = std::hypot(
        mean(marks.points, kRightEyeFirst, kEyePoints).x() - mean(marks.points, kLeftEyeFirst, kEyePoints).x(),
        mean(marks.points, kRightEyeFirst, kEyePoints).y() - mean(marks.points, kLeftEyeFirst, kEyePoints).y());
    // With the eye centres 60 pixels apart half is 6, so 13 columns centred on the nose line are
    // compared; a tiny face still gets one column on each side.
    const int half = std::max(1, int(std::lround(kLineHalfWidth * eyes)));
    const auto top = mask.topRow(marks.hana - half, marks.hana + half + 1);
    if (!top)
        return std::nullopt;
    if (*top >= browOf(marks.points))
        return std::nullopt;

    // The strongest step in colour down the nose line's columns near the mask's top,
    // between the row above and the row itself.
    const QImage rgb = photo.format() == QImage::Format_RGB32 || photo.format() == QImage::Format_ARGB32
                           ? photo
                           : photo.convertToFormat(QImage::Format_RGB32);
    // The window follows the face's height: 300 rows from the mask's top to the chin give 6 rows
    // up and down. The inner max keeps the height positive even when the chin is not below the
    // top.
    const int reach = std::max(1, int(std::lround(kRefine * std::max(1, marks.ago - *top))));
    const int x0 = std::max(0, marks.hana - half), x1 = std::min(rgb.width() - 1, marks.hana + half);
    int best = *top;
    double strongest = 0; // no step at all: the mask's own row
    // Row 1 is the earliest start because each step also reads the row above.
    for (int y = std::max(1, *top - reach); y <= std::min(rgb.height() - 1, *top + reach); ++y) {
        const auto *above = reinterpret_cast<const QRgb *>(rgb.constScanLine(y - 1));
        const auto *row = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        double step = 0;
        for (int x = x0; x <= x1; ++x)
            step += std::abs(qRed(row[x]) - qRed(above[x])) + std::abs(qGreen(row[x]) - qGreen(above[x]))
                    + std::abs(qBlue(row[x]) - qBlue(above[x]));
        // Strictly greater, so of equal steps the highest row wins.
        if (step > strongest) {
            strongest = step;
            best = y;
        }
    }
    return std::clamp(best, 0, photo.height() - 1);
}

// With the outline at row 100 and u = 200, lines down to row 112 are kept. The limit is one-sided:
// a line far above the outline stays too.
std::optional<double> confirmedEdge(const std::vector<double> &lines, double outline, double u)
{
    std::vector<double> kept;
    for (double y : lines)
        if (y <= outline + kAgree * u)
            kept.push_back(y);
    if (int(kept.size()) < kConfirmedLines)
        return std::nullopt;
    return face::medianOf(kept);
}

// With brows at 200 and chin at 300, an outline from row 70 to row 170 is admitted. An edge at 140
// against an outline at 130 lies more than 6 rows lower, so the outline wins; an edge at 135 would
// be taken.
HeadTop chooseHeadTop(double browY, double chinY, std::optional<double> edge, std::optional<double> outline)
{
    const double u = chinY - browY;
    // A chin at or above the brows gives no scale to judge the outline by, so the outline is
    // dropped then as well.
    if (outline && (u <= 0 || browY - *outline < kHeadLowest * u || browY - *outline > kHeadHighest * u))
        outline.reset();
    if (edge && outline) {
        if (std::abs(*edge - *outline) <= kAgree * u || *edge <= *outline)
            return {*edge, face::HeadFrom::Edge};
        return {*outline, face::HeadFrom::Outline};
    }
    if (edge)
        return {*edge, face::HeadFrom::Edge};
    if (outline)
        return {*outline, face::HeadFrom::Outline};
    face::FaceGeometry geometry;
    geometry.browY = browY;
    geometry.chinY = chinY;
    return {face::proportionalHeadTop(geometry), face::HeadFrom::Estimate};
}

void settleHeadTops(const QImage &work, QSize photoSize, std::vector<face::FaceMarks> &faces,
                    const outline::StopCheck &stop)
{
    if (work.isNull() || photoSize.isEmpty())
        return;
    // Photo pixels to work pixels and back, per axis (pixel centres at i + 0.5).
    const double sx = double(work.width()) / photoSize.width(), sy = double(work.height()) / photoSize.height();
    const auto toWork = [](double v, double s) { return (v + 0.5) * s - 0.5; };
    int tried = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        face::FaceMarks &marks = faces[i];
        if (marks.roll != 0 || std::abs(marks.eyeTilt) > kOutlineTilt)
            continue; // the outline's head top is taken on columns, for an upright head
        // Faces skipped by the tilt test do not use up the limit. An early return keeps the head
        // tops settled so far.
        if (tried++ == kOutlineFaces || (stop && stop()))
            return;
        face::FaceMarks onWork = marks;
        for (QPointF &p : onWork.points)
            p = QPointF(toWork(p.x(), sx), toWork(p.y(), sy));
        onWork.hana = int(std::lround(toWork(marks.hana, sx)));
        onWork.ago = int(std::lround(toWork(marks.ago, sy)));
        // The brows and u on the face's axis, from the detector's proportional head top
        // (its brows and chin on a levelled copy for a tilted face).
        const double estimate = toWork(marks.estimate, sy);
        // The estimate lies kProportionalHead u above the brows, so the distance from it down to
        // the chin is (1 + kProportionalHead) u. Dividing gives u, and the brow row follows from
        // it.
        const double u = (onWork.ago - estimate) / (1 + face::kProportionalHead);
        const double browY = estimate + face::kProportionalHead * u;
        onWork.head = std::max(0, int(std::lround(estimate)));

        outline::Face seed;
        seed.points = onWork.points;
        seed.headTop = onWork.head;
        std::optional<double> fromOutline;
        if (const auto mask = outline::personMask(work, seed, stop))
            if (const auto top = outlineHeadTop(work, *mask, onWork))
                fromOutline = *top;
        if (stop && stop())
            return;
        // The outline joins a head to the person above it: it reaches no higher than
        // that one's chin.
        if (const auto above = face::chinAbove(faces, i); fromOutline && above && *fromOutline <= toWork(*above, sy))
            fromOutline.reset();
        std::optional<double> fromEdge;
        if (marks.headFrom == face::HeadFrom::Edge)
            fromEdge = toWork(marks.head, sy);
        std::optional<double> confirmed;
        if (fromOutline) {
            std::vector<double> lines;
            for (double y : marks.headLines)
                lines.push_back(toWork(y, sy));
            // Without enough confirming lines fromEdge keeps the scan's own head top, if it had
            // one.
            if ((confirmed = confirmedEdge(lines, *fromOutline, u)))
                fromEdge = confirmed;
        }
        const HeadTop chosen = chooseHeadTop(browY, onWork.ago, fromEdge, fromOutline);
        // An unconfirmed edge already stands in marks.head, so it is not written again and picks
        // up no rounding from the copy's coarser pixels.
        if (chosen.from == face::HeadFrom::Edge && confirmed) {
            marks.head = std::clamp(int(std::lround((chosen.y + 0.5) / sy - 0.5)), 0, photoSize.height() - 1);
            marks.headFrom = face::HeadFrom::Edge;
        }
        if (chosen.from == face::HeadFrom::Outline) {
            marks.head = std::clamp(int(std::lround((chosen.y + 0.5) / sy - 0.5)), 0, photoSize.height() - 1);
            marks.headFrom = face::HeadFrom::Outline;
        }
    }
}

// Settling comes before refining because refineHeadTops() leaves estimates alone: a head that the
// outline settles here can still be refined on the photo.
std::vector<face::FaceMarks> findFaces(const face::Detector &detector, const QImage &photo,
                                       const outline::StopCheck &stop)
{
    const QImage work = face::workingCopy(photo);
    std::vector<face::FaceMarks> faces = detector.detectAllOnCopy(work, photo.size());
    settleHeadTops(work, photo.size(), faces, stop);
    face::refineHeadTops(photo, work.size(), faces);
    return faces;
}

} // namespace pictra::facemask
