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

// marks with the head top from the outline of photo when it gives one (headFrom
// Outline), else marks as they were. The outline is seeded with marks' points and head.
face::FaceMarks withOutline(const QImage &photo, face::FaceMarks marks, const outline::StopCheck &stop = {});

// The same for the first kOutlineFaces faces whose head top is estimated (the outline
// takes from a fifth of a second to over a second a face, so it stands in only where the
// edge scan found nothing), on work, the reduced copy of a photo of photoSize the faces
// were found on (face::workingCopy()); the faces are in the photo's pixels.
inline constexpr int kOutlineFaces = 3;
void outlineEstimated(const QImage &work, QSize photoSize, std::vector<face::FaceMarks> &faces,
                      const outline::StopCheck &stop = {});

// Every face of photo as the wizard's "自動で設定" proposes them: found on its working
// copy (the default face first), the outline standing in for estimated head tops.
std::vector<face::FaceMarks> findFaces(const face::Detector &detector, const QImage &photo,
                                       const outline::StopCheck &stop = {});

} // namespace pictra::facemask
