#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace pictra::face {

// The evidence the head top came from: the person's outline, the edge of the hair
// against the background, or the face's proportions alone (to be checked by the user).
enum class HeadFrom { Outline, Edge, Estimate };
// "outline", "edge" or "estimate".
QString headFromName(HeadFrom from);

// The three marks of a face as a click in the marking steps stores them, in pixels of
// the photo given to the detector.
struct FaceMarks
{
    int head = 0; // Y of the head top, hair included; always a row of the photo
    // X of the face's centre line through the nose, where it passes between the inner
    // eye corners
    int hana = 0;
    int ago = 0; // Y of the lowest chin point
    // The eye line's slope in degrees, positive when the eye on the image's right lies
    // lower (the face turned clockwise on screen).
    double eyeTilt = 0;
    HeadFrom headFrom = HeadFrom::Estimate;
    // The proportional head top (proportionalHeadTop() on the face's axis), unclamped:
    // what head is when headFrom is Estimate, and a guess independent of the other
    // evidence otherwise.
    double estimate = 0;
    // Each line's head top of the edge scan (face::scanHeadTopLines()) in photo rows on the
    // face's axis, unclamped: head is their median when headFrom is Edge.
    std::vector<double> headLines;
    int faces = 0; // faces found in the photo; these marks are of the chosen one
    QRectF box; // the detector's box of this face (turned with the face when it is rolled)
    double score = 0; // the detector's confidence
    double roll = 0; // degrees the copy was turned by to find the face, 0 for an upright one
    std::array<QPointF, 68> points{};
};

// The side of the reduced copy that detection works on: photos whose longest side lies
// outside kMinSide..kMaxSide are scaled to kWorkSide first (area-averaged when reducing).
inline constexpr int kMinSide = 640;
inline constexpr int kMaxSide = 1000;
inline constexpr int kWorkSide = 640;

// Detections scoring below this are dropped. False faces measured: a space suit's
// pattern 0.17 at twice the size, patterns of clothes and badges about 0.1, a dog -0.33,
// a mirror frame -0.38; small faces of group photos score from 0.24 up (a turned head
// 0.13), most faces above 0.8.
inline constexpr double kMinScore = 0.22;
// The same on the turned copies, four searches more: a dog's head scored 0.46 there.
inline constexpr double kMinRolledScore = 0.6;
// A face whose box side on the working copy is below this many pixels lies near the
// detector's smallest size (80): the copy is searched again at twice its size.
inline constexpr double kSmallFace = 120;
// A face whose eye line slopes by more than this many degrees is placed again on a copy
// turned to level it (twice at most).
inline constexpr double kRelevel = 8;
// Copies turned by these angles (degrees, clockwise) are searched when no upright face
// is found.
inline constexpr std::array<double, 4> kRolls{20, -20, 40, -40};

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

    // The marks of the default face of photo (the largest, then the most central);
    // nothing when no face is found.
    std::optional<FaceMarks> detect(const QImage &photo) const;
    // Every face of photo, the default choice first, then by the same order. Each
    // one's faces is the count.
    std::vector<FaceMarks> detectAll(const QImage &photo) const;
    // The same from the photo's workingCopy() and the photo's size, so that a caller
    // need not hold the photo while the search runs.
    std::optional<FaceMarks> detectOnCopy(const QImage &work, QSize photoSize) const;
    std::vector<FaceMarks> detectAllOnCopy(const QImage &work, QSize photoSize) const;

private:
    Detector();
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The copy detect() works on: RGB32, longest side within kMinSide..kMaxSide.
QImage workingCopy(const QImage &photo);
// Its size for a photo of that size.
QSize workingSize(QSize photo);

// The face of faces whose box holds point (photo pixels): the one whose centre lies
// nearest when several boxes hold it; nothing when none does.
std::optional<size_t> faceAt(const std::vector<FaceMarks> &faces, QPointF point);

// Each face's head top found on the reduced copy (workSize) refined on photo itself:
// on the face's axis and kRefineSideLines lines on each side of it, kRefineStep eye
// distances apart, the strongest step in colour within kRefineReach copy rows of the
// copy's head top (the half copy pixel of rows above a row against the half from it
// down, each row's colour the mean over one copy pixel's width), then the sharpest change
// from one row to the next near it and up the rows whose change is at least kRefineOnset
// of that: the topmost row of hair, where it begins to show. The median of the lines.
// A head top the proportions alone gave is left as it is, and so is every one when the
// copy is no smaller than the photo. On the landmark test's rows of photos over 1000
// pixels high the error fell from 2.3 to 1.4 % of the face height (a portrait upscaled
// twice) and 2.2 to 1.6 % (four times); a tight crop upscaled twice (3.3 %) and a small
// face on a large photo (1.0 %) stayed. The strongest step alone lay lower (the small
// face 1.9 %); onsets from 0.2 to 0.4 gave within 0.5 % of 0.3.
inline constexpr double kRefineReach = 1.5;
inline constexpr int kRefineSideLines = 4;
inline constexpr double kRefineStep = 0.08;
inline constexpr double kRefineOnset = 0.3;
void refineHeadTops(const QImage &photo, QSize workSize, std::vector<FaceMarks> &faces);

// The chin row of the lowest of the other faces standing above faces[face] (photo
// pixels): faces whose chin lies over kAboveLowest u above its brows (u = brows to chin)
// and whose nose line crosses its box. Nothing when there is none. The head top of
// faces[face] lies below it. The lowest head top of 272 hand-marked photos lay 0.36 u
// above the brows: a chin lower than kAboveLowest u is one the model guessed behind
// this head, of a face the head hides.
inline constexpr double kAboveLowest = 0.3;
std::optional<double> chinAbove(const std::vector<FaceMarks> &faces, size_t face);

// A face's size from its points: the jaw line's width between its ends beside the eyes
// times the height from the brows' middle to the chin, in photo pixels squared. The
// detector's boxes come in its scale steps, so that a woman's face and a girl's above it
// had boxes of one size (80 pixels) at JPEG quality 30 and of two (80 or 96 against 67)
// on the photo's other variants; their points kept them 1.33 to 1.50 times apart in
// area on all five.
double faceArea(const FaceMarks &face);

// The order of the default choice: the largest face (faceArea()) first, faces within
// kSameSize of each other's area counting as one size, then the box centre nearest the
// photo's.
inline constexpr double kSameSize = 0.8;
void orderByChoice(std::vector<FaceMarks> &faces, QSize photoSize);

// The turn that levels the eyes as the wizard's angle box takes it (degrees, typed
// positive turning clockwise), or nothing when the eyes lie within kLevelTolerance.
inline constexpr double kLevelTolerance = 0.5;
std::optional<double> levellingAngle(const FaceMarks &marks);

} // namespace pictra::face
