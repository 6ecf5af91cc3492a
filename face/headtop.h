#pragma once

#include <QImage>

#include <optional>
#include <vector>

namespace pictra::face {

// Where a face lies in an image, in that image's pixels (the reduced copy the detector
// worked on).
struct FaceGeometry
{
    double centreX = 0; // vertical centre line through the nose
    double browY = 0; // top of the eyebrows
    double chinY = 0; // lowest chin point
    double eyeDistance = 0; // between the eye centres
    // The chin row of another face right above this one (a child held on the shoulders,
    // a person behind): the head top lies below it.
    std::optional<double> ceiling;
};

// The head top, hair included: on the centre line and on lines beside it, climbing from
// the forehead, the first row where the hair gives way to the background; nothing when
// too few lines show such an edge. The background is what the photo's top rows and side
// edges show, away from the head; colours count as different by a distance relative to
// the photo's own contrast. image is RGB32, or ARGB32_Premultiplied where pixels that
// are not opaque lie outside the photo (a turned copy's corners).
// The median of the lines' head tops, when at least kMinLines lines found one.
std::optional<double> scanHeadTop(const QImage &image, const FaceGeometry &face);
inline constexpr int kMinLines = 3;
// Each line's head top, of the lines that found one, in image's rows.
std::vector<double> scanHeadTopLines(const QImage &image, const FaceGeometry &face);
// The middle value (the mean of the two middle ones for an even count); nothing for none.
std::optional<double> medianOf(std::vector<double> values);

// The head top from the face's proportions alone, for a photo where the scan finds no
// edge (hair that runs into the background, a head cut by the photo's top):
// kProportionalHead u above the brows (u = brows to chin). On 272 hand-marked ID-framed
// photos the true offset ran from 0.36 to 1.24 u, median 0.64; on the seven faces of the
// tests' photos from 0.44 to 0.78, median 0.56 (small faces of group photos). The median
// of the larger set is taken: half the heads lie above it, half below, and the user is
// asked to check it.
inline constexpr double kProportionalHead = 0.64;
double proportionalHeadTop(const FaceGeometry &face);

// The spread of the image's grey levels (5th to 95th percentile, 0..255), the contrast
// the scan's colour distances are relative to.
double contrastOf(const QImage &image);

} // namespace pictra::face
