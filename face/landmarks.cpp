/*
 * Finds the largest face in a photo and measures its nose line, chin, head top and eye tilt from
 * 68 landmark points. Detection, landmarks and the head-top scan run on a working copy of the
 * photo, and the positions are scaled back to photo pixels, per axis, at the end. Detector::load
 * gives out a detector only once its shape model has proved to have 68 points, which the fixed
 * indices below rely on. Within one detector a mutex lets a single call at a time use the dlib
 * models; the other steps work on locals.
 */
#include "face/landmarks.h"

#include "face/headtop.h"
#include "face/shapemodel.h"
#include "imaging/areareduction.h"

#include <QFileInfo>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/serialize.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>

namespace pictra::face {

namespace {

// Indices of the 68-point model.
constexpr int kChinFirst = 7, kChinLast = 9; // the chin's lowest points
constexpr int kBrowFirst = 17, kBrowLast = 26;
// Both ends count: 27..30 is four points.
constexpr int kNoseBridgeFirst = 27, kNoseTip = 30;
constexpr int kLeftEyeFirst = 36, kRightEyeFirst = 42, kEyePoints = 6;

// Detections scoring below this are dropped: the detector's own threshold 0 lets through
// patterns of clothes and badges at about 0.1, where frontal faces score 1 and more.
constexpr double kMinScore = 0.3;

// count must be above zero and first + count at most 68; neither is checked.
QPointF mean(const std::array<QPointF, 68> &points, int first, int count)
{
    QPointF sum;
    for (int i = first; i < first + count; ++i)
        sum += points[size_t(i)];
    return sum / count;
}

} // namespace

struct Detector::Impl
{
    dlib::frontal_face_detector detector;
    dlib::shape_predictor predictor;
    std::mutex running; // the detector keeps scratch state
};

Detector::Detector()
    : d(std::make_unique<Impl>())
{}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Detector::~Detector() = default;

QString Detector::modelPath()
{
    // A variable that is set but empty counts as unset.
    const QString fromEnvironment = qEnvironmentVariable("PICTRA_FACE_MODEL");
    return fromEnvironment.isEmpty() ? QStringLiteral(PICTRA_FACE_MODEL_PATH) : fromEnvironment;
}

// Failure gives a null pointer, with the reason in error when the caller passed one; success
// leaves error untouched.
std::shared_ptr<Detector> Detector::load(const QString &path, QString *error, Reader reader)
{
    const auto failed = [&](const QString &reason) {
        if (error)
            *error = reason;
        return std::shared_ptr<Detector>();
    };
    if (!QFileInfo(path).isFile())
        return failed(QStringLiteral("no face model at %1").arg(path));
    std::shared_ptr<Detector> detector(new Detector);
    // dlib decodes its built-in face detector for about as long as the shape model takes
    // to read: the two run side by side.
    auto faces = std::async(std::launch::async, [] { return dlib::get_frontal_face_detector(); });
    if (reader == Reader::Own) {
        QString reason;
        // Returning early still waits for the face detector: the future from std::async blocks in
        // its destructor until the task ends.
        if (!detail::readShapeModel(path, detector->d->predictor, reason))
            return failed(QStringLiteral("face model %1 unreadable: %2").arg(path, reason));
    } else {
        try {
            dlib::deserialize(path.toStdString()) >> detector->d->predictor;
        } catch (const std::exception &e) {
            return failed(QStringLiteral("face model %1 unreadable: %2").arg(path, QString::fromLocal8Bit(e.what())));
        }
    }
    detector->d->detector = faces.get();
    if (detector->d->predictor.num_parts() != 68)
        return failed(
            QStringLiteral("face model %1 has %2 points, not 68").arg(path).arg(detector->d->predictor.num_parts()));
    return detector;
}

QImage workingCopy(const QImage &photo)
{
    if (photo.isNull())
        return {};
    const QSize size = photo.size();
    const int longest = std::max(size.width(), size.height());
    if (longest >= kMinSide && longest <= kMaxSide)
        return photo.convertToFormat(QImage::Format_RGB32);
    const double scale = double(kWorkSide) / longest;
    // At least 1 pixel each way: at scale 0.1 a side of 4 would round to 0.
    const QSize to(std::max(1, int(std::lround(size.width() * scale))),
                   std::max(1, int(std::lround(size.height() * scale))));
    return imaging::detail::reduceForDisplay(photo, to);
}

std::optional<FaceMarks> Detector::detect(const QImage &photo) const
{
    return detectOnCopy(workingCopy(photo), photo.size());
}

// work must hold 32-bit pixels, as its rows are read as QRgb; photoSize is the size of the photo
// it was made from.
std::optional<FaceMarks> Detector::detectOnCopy(const QImage &work, QSize photoSize) const
{
    if (work.isNull() || photoSize.isEmpty())
        return std::nullopt;
    // Work pixels to photo pixels, per axis (pixel centres at i + 0.5).
    const double sx = double(photoSize.width()) / work.width();
    const double sy = double(photoSize.height()) / work.height();

    // dlib takes rows first, then columns.
    dlib::array2d<unsigned char> grey(work.height(), work.width());
    for (int y = 0; y < work.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(work.constScanLine(y));
        for (int x = 0; x < work.width(); ++x)
            grey[y][x] = static_cast<unsigned char>(qGray(row[x]));
    }

    std::vector<dlib::rect_detection> faces;
    dlib::full_object_detection shape;
    {
        std::lock_guard lock(d->running);
        d->detector(grey, faces, kMinScore);
        if (faces.empty())
            return std::nullopt;
        const auto largest = std::max_element(
            faces.begin(), faces.end(), [](const auto &a, const auto &b) { return a.rect.area() < b.rect.area(); });
        shape = d->predictor(grey, largest->rect);
        // Only after the predictor has used largest, which points at another face once swapped.
        // From here on front() is the largest face.
        std::iter_swap(faces.begin(), largest);
    }

    FaceMarks marks;
    marks.faces = int(faces.size());
    const dlib::rectangle &box = faces.front().rect;
    marks.box = QRectF(box.left() * sx, box.top() * sy, box.width() * sx, box.height() * sy);
    // Kept in work pixels as well, because the head-top scan reads the work image.
    std::array<QPointF, 68> work68{};
    for (int i = 0; i < 68; ++i) {
        const dlib::point p = shape.part(unsigned(i));
        work68[size_t(i)] = QPointF(p.x(), p.y());
        // Points are pixel centres, hence the half-pixel shift. With sx = 5, work pixel 10 covers
        // photo pixels 50..54 and maps to 10.5 * 5 - 0.5 = 52.
        marks.points[size_t(i)] = QPointF((p.x() + 0.5) * sx - 0.5, (p.y() + 0.5) * sy - 0.5);
    }

    FaceGeometry geometry;
    // The centre line: the mean X of the nose bridge and tip.
    geometry.centreX = mean(work68, kNoseBridgeFirst, kNoseTip - kNoseBridgeFirst + 1).x();
    // Y grows downwards, so the lowest chin point has the largest Y and the top of the brows the
    // smallest.
    double chin = work68[size_t(kChinFirst)].y();
    for (int i = kChinFirst; i <= kChinLast; ++i)
        chin = std::max(chin, work68[size_t(i)].y());
    geometry.chinY = chin;
    double brow = work68[size_t(kBrowFirst)].y();
    for (int i = kBrowFirst; i <= kBrowLast; ++i)
        brow = std::min(brow, work68[size_t(i)].y());
    geometry.browY = brow;
    const QPointF leftEye = mean(work68, kLeftEyeFirst, kEyePoints);
    const QPointF rightEye = mean(work68, kRightEyeFirst, kEyePoints);
    geometry.eyeDistance = std::hypot(rightEye.x() - leftEye.x(), rightEye.y() - leftEye.y());
    // Positive when the second eye lies lower: 10 pixels down over 100 across gives about 5.7
    // degrees.
    marks.eyeTilt = std::atan2(rightEye.y() - leftEye.y(), rightEye.x() - leftEye.x()) * 180.0 / M_PI;

    const std::optional<double> edge = scanHeadTop(work, geometry);
    marks.headFromEdge = edge.has_value();
    // The estimate is not clipped to the image: brows at 60 and chin at 160 give 60 - 0.85 * 100 =
    // -25, so marks.head can be negative.
    const double head = edge ? *edge : proportionalHeadTop(geometry);

    const auto toPhotoX = [&](double x) { return int(std::lround((x + 0.5) * sx - 0.5)); };
    const auto toPhotoY = [&](double y) { return int(std::lround((y + 0.5) * sy - 0.5)); };
    marks.hana = toPhotoX(geometry.centreX);
    marks.ago = toPhotoY(geometry.chinY);
    marks.head = toPhotoY(head);
    return marks;
}

std::optional<double> levellingAngle(const FaceMarks &marks)
{
    // A tilt of exactly the tolerance still counts as level.
    if (std::abs(marks.eyeTilt) <= kLevelTolerance)
        return std::nullopt;
    // The box turns clockwise for a positive number; a face turned clockwise by t goes
    // back by -t.
    return -marks.eyeTilt;
}

} // namespace pictra::face
