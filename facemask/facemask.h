#pragma once

#include "face/landmarks.h"
#include "outline/outline.h"

#include <QImage>

#include <optional>
#include <vector>

namespace pictra::facemask {

// The head top the person's outline shows above a face: the top of the mask on the nose
// line and the lines beside it (the median over kLineHalfWidth eye distances either
// side), moved to the strongest colour edge within kRefine of the face height of it in
// photo. Nothing when no column there holds the person, or when the top lies at or
// below the brows (no head above the face). photo and mask are of one size; marks are
// in their pixels.
inline constexpr double kLineHalfWidth = 0.1;
inline constexpr double kRefine = 0.02;
std::optional<int> outlineHeadTop(const QImage &photo, const outline::PersonMask &mask, const face::FaceMarks &marks);

// Where the person's outline (outline) and the edge scan (edge) put a face's head top,
// the one taken, in photo pixels; browY and chinY are the face's. Measured on the 47
// hand-marked rows of the landmark test (errors as parts of the face height):
// - An outline head top is kept only from kHeadLowest to kHeadHighest u above the brows
//   (u = brows to chin): the true head tops of 272 ID-framed photos lay from 0.36 to
//   1.24 u; where a second person stands behind the head the outline takes both and
//   reached about 1.6 u.
// - When the two lie within kAgree u of each other the edge is taken, the sharper of the
//   two (on the sample portrait and its variants they lay within 0.04 u of each other).
// - When they differ more, the higher one is taken: each errs mostly by stopping short
//   of the hair's top, the outline where the hair's tips fade into the background (a
//   tight crop: outline 10.8 % low, edge 4.8 %), the edge where dark hair passes for a
//   dark wall (a group photo mirrored: edge 13.5 % low, outline 4.8 % high; a face 41
//   pixels high: edge 6.4 % low, outline 1.5 %). Where they differed by more than
//   kAgree (7 rows, by 0.11 to 0.29 u) the higher one was the nearer and within 5 % on
//   all 7; the agreeing rows differed by 0.052 u at most.
// - Either alone is taken; with neither the head top is the proportional estimate.
inline constexpr double kHeadLowest = 0.3;
inline constexpr double kHeadHighest = 1.3;
inline constexpr double kAgree = 0.06;
struct HeadTop
{
    double y = 0;
    face::HeadFrom from = face::HeadFrom::Estimate;
};
HeadTop chooseHeadTop(double browY, double chinY, std::optional<double> edge, std::optional<double> outline);

// The edge scan's head top where the person's outline has one: the median of the scan's
// lines (face::scanHeadTopLines(), in the same pixels as outline) that end no more than
// kAgree u below the outline's top, when at least kConfirmedLines do; nothing when
// fewer are left (the outline and the median of all lines are then weighed by
// chooseHeadTop()). A line ending lower stopped inside the person, at light strands of
// hair that pass for background: a tight crop at quality 30 had three of its five lines
// end 0.35 to 0.37 u above the brows, under the outline's 0.58 and the hair's 0.79. On
// the 47 rows of the landmark test this mended the tight crop as marked (11.7 % low to
// 4.8 %) and at quality 30 (11.6 % to 4.3 %, from two lines); the other rows moved by
// 1.6 % of the face height at most, none past 5 %.
inline constexpr int kConfirmedLines = 2;
std::optional<double> confirmedEdge(const std::vector<double> &lines, double outline, double u);

// The head tops of the first kOutlineFaces upright faces (eyes within kOutlineTilt
// degrees of level, found without a turn) settled by chooseHeadTop() between the edge
// scan's (when it found one) and the person's outline, the outline seeded with the
// proportional head top so that it does not follow the scan's error. work is the
// reduced copy of a photo of photoSize the faces were found on (face::workingCopy());
// the faces are in the photo's pixels. The outline takes from a fifth of a second to
// over a second a face: callers run this on a worker.
// An outline's head top above the chin of another face right above (face::chinAbove())
// is dropped: the outline joins the two people there.
// The outline's head top is taken down columns: on the sample portrait rolled by 35
// degrees (its eyes 32 degrees off level) they cross the side of the head and it lay
// 11.6 % of the face height high; a group photo's face whose eyes slope by 18 degrees
// still had it within 5 %.
inline constexpr int kOutlineFaces = 3;
inline constexpr double kOutlineTilt = 25;
void settleHeadTops(const QImage &work, QSize photoSize, std::vector<face::FaceMarks> &faces,
                    const outline::StopCheck &stop = {});

// Every face of photo as the wizard's "自動で設定" proposes them: found on its working
// copy (the default face first), their head tops settled with the person's outline and
// refined on photo (face::refineHeadTops()).
std::vector<face::FaceMarks> findFaces(const face::Detector &detector, const QImage &photo,
                                       const outline::StopCheck &stop = {});

} // namespace pictra::facemask
