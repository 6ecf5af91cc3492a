#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace pictra::face {

// The three marks of a face as a click in the marking steps stores them, in pixels of
// the photo given to the detector.
struct FaceMarks
{
    int head = 0; // Y of the head top, hair included
    int hana = 0; // X of the vertical centre line through the nose
    int ago = 0; // Y of the lowest chin point
    // The eye line's slope in degrees, positive when the eye on the image's right lies
    // lower (the face turned clockwise on screen).
    double eyeTilt = 0;
    bool headFromEdge = false; // head found by the edge scan, not from the proportions
    int faces = 0; // faces found; the marks are those of the largest
    QRectF box; // the detector's box of that face
    std::array<QPointF, 68> points{};
};

// The side of the reduced copy that detection works on: photos whose longest side lies
// outside kMinSide..kMaxSide are scaled to kWorkSide first (area-averaged when reducing).
inline constexpr int kMinSide = 640;
inline constexpr int kMaxSide = 1000;
inline constexpr int kWorkSide = 640;

// The HOG frontal face detector and the 68-point shape model. Loading takes about a
// second; detect() may be called from any thread (calls run one at a time).
class Detector
{
public:
    ~Detector();
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

    // The model file: PICTRA_FACE_MODEL from the environment when set, else the one the
    // model package installs.
    static QString modelPath();
    // Own: the file's bytes parsed directly (several times faster); Dlib: dlib's own
    // stream reader, the reference.
    enum class Reader { Own, Dlib };
    // Null (with the reason in error) when the file is missing or not a shape model.
    static std::shared_ptr<Detector> load(const QString &path, QString *error = nullptr, Reader reader = Reader::Own);

    // The marks of the largest face of photo; nothing when no face is found.
    std::optional<FaceMarks> detect(const QImage &photo) const;
    // The same from the photo's workingCopy() and the photo's size, so that a caller
    // need not hold the photo while the search runs.
    std::optional<FaceMarks> detectOnCopy(const QImage &work, QSize photoSize) const;

private:
    Detector();
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The copy detect() works on: RGB32, longest side within kMinSide..kMaxSide.
QImage workingCopy(const QImage &photo);

// The turn that levels the eyes as the wizard's angle box takes it (degrees, typed
// positive turning clockwise), or nothing when the eyes lie within kLevelTolerance.
inline constexpr double kLevelTolerance = 0.5;
std::optional<double> levellingAngle(const FaceMarks &marks);

} // namespace pictra::face
