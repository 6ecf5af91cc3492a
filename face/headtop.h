#pragma once

#include <QImage>

#include <optional>

namespace pictra::face {

// Where a face lies in an image, in that image's pixels (the reduced copy the detector
// worked on).
struct FaceGeometry
{
    double centreX = 0; // vertical centre line through the nose
    double browY = 0; // top of the eyebrows
    double chinY = 0; // lowest chin point
    double eyeDistance = 0; // between the eye centres
};

// The head top, hair included: the Y where the column above the brows changes from the
// background to hair, searched on the centre line and on lines beside it; nothing when
// too few lines show such an edge. image is RGB32.
std::optional<double> scanHeadTop(const QImage &image, const FaceGeometry &face);

// The head top from the face's proportions alone, for a photo where the scan finds no
// edge (hair that runs into the background, a head cut by the photo's top).
double proportionalHeadTop(const FaceGeometry &face);

} // namespace pictra::face
