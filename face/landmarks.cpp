#include "face/landmarks.h"

#include "face/headtop.h"
#include "face/points.h"
#include "face/shapemodel.h"
#include "imaging/areareduction.h"

#include <QFileInfo>
#include <QLineF>
#include <QPainter>
#include <QTransform>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/serialize.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <mutex>

namespace pictra::face {

namespace {

using namespace point;

} // namespace

struct Detector::Impl
{
    // One detector per pass that runs at once: each keeps scratch state.
    std::array<dlib::frontal_face_detector, kRolls.size() + 1> detectors;
    dlib::shape_predictor predictor;
    std::mutex running;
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
        if (!detail::readShapeModel(path, detector->d->predictor, reason))
            return failed(QStringLiteral("face model %1 unreadable: %2").arg(path, reason));
    } else {
        try {
            dlib::deserialize(path.toStdString()) >> detector->d->predictor;
        } catch (const std::exception &e) {
            return failed(QStringLiteral("face model %1 unreadable: %2").arg(path, QString::fromLocal8Bit(e.what())));
        }
    }
    detector->d->detectors.fill(faces.get());
    if (detector->d->predictor.num_parts() != 68)
        return failed(
            QStringLiteral("face model %1 has %2 points, not 68").arg(path).arg(detector->d->predictor.num_parts()));
    return detector;
}

QString headFromName(HeadFrom from)
{
    switch (from) {
    case HeadFrom::Outline:
        return QStringLiteral("outline");
    case HeadFrom::Edge:
        return QStringLiteral("edge");
    case HeadFrom::Estimate:
        break;
    }
    return QStringLiteral("estimate");
}

QSize workingSize(QSize photo)
{
    if (photo.isEmpty())
        return {};
    const int longest = std::max(photo.width(), photo.height());
    if (longest >= kMinSide && longest <= kMaxSide)
        return photo;
    const double scale = double(kWorkSide) / longest;
    return {std::max(1, int(std::lround(photo.width() * scale))),
            std::max(1, int(std::lround(photo.height() * scale)))};
}

QImage workingCopy(const QImage &photo)
{
    if (photo.isNull())
        return {};
    const QSize to = workingSize(photo.size());
    if (to == photo.size())
        return photo.convertToFormat(QImage::Format_RGB32);
    return imaging::detail::reduceForDisplay(photo, to);
}

namespace {

using Grey = dlib::array2d<unsigned char>;

Grey greyOf(const QImage &image)
{
    Grey grey(image.height(), image.width());
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            grey[y][x] = static_cast<unsigned char>(qGray(row[x]));
    }
    return grey;
}

double side(const dlib::rectangle &r)
{
    return std::sqrt(double(r.width()) * double(r.height()));
}

// Detections of one copy: the copy (RGB32), its grey, and what it found.
struct Pass
{
    QImage image;
    Grey grey;
    QTransform toWork; // the copy's pixels to the working copy's
    double roll = 0;
    std::vector<dlib::rect_detection> found;
};

// The detections of more join kept; a box covering half of a kept one's area is the
// same face, and the one scoring higher stays.
void merge(std::vector<dlib::rect_detection> &kept, const std::vector<dlib::rect_detection> &more)
{
    for (const auto &face : more) {
        const auto known = std::find_if(kept.begin(), kept.end(), [&](const dlib::rect_detection &k) {
            const double common = double(face.rect.intersect(k.rect).area());
            return common > 0.5 * double(std::min(face.rect.area(), k.rect.area()));
        });
        if (known == kept.end())
            kept.push_back(face);
        else if (face.detection_confidence > known->detection_confidence)
            *known = face;
    }
}

// rgb turned by degrees (clockwise) about its centre onto a copy that holds it all.
Pass turnedCopy(const QImage &rgb, double degrees)
{
    Pass pass;
    pass.roll = degrees;
    QTransform turn;
    turn.rotate(degrees);
    const QRectF bounds = turn.mapRect(QRectF(rgb.rect()));
    // Transparent where the photo does not reach: the head top scan stops there.
    QImage image(bounds.size().toSize() + QSize(2, 2), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QTransform place = turn * QTransform::fromTranslate(-bounds.left() + 1, -bounds.top() + 1);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setTransform(place);
        painter.drawImage(0, 0, rgb);
    }
    pass.toWork = place.inverted();
    pass.image = std::move(image);
    pass.grey = greyOf(pass.image);
    return pass;
}

double eyeLine(const std::array<QPointF, 68> &points, const QTransform &toWork)
{
    const QPointF left = toWork.map(mean(points, kLeftEyeFirst, kEyePoints));
    const QPointF right = toWork.map(mean(points, kRightEyeFirst, kEyePoints));
    return std::atan2(right.y() - left.y(), right.x() - left.x()) * 180.0 / M_PI;
}

std::array<QPointF, 68> pointsOf(const dlib::full_object_detection &shape)
{
    std::array<QPointF, 68> points{};
    for (int i = 0; i < 68; ++i) {
        const dlib::point p = shape.part(unsigned(i));
        points[size_t(i)] = QPointF(p.x(), p.y());
    }
    return points;
}

} // namespace

std::optional<FaceMarks> Detector::detect(const QImage &photo) const
{
    return detectOnCopy(workingCopy(photo), photo.size());
}

std::vector<FaceMarks> Detector::detectAll(const QImage &photo) const
{
    return detectAllOnCopy(workingCopy(photo), photo.size());
}

std::optional<FaceMarks> Detector::detectOnCopy(const QImage &work, QSize photoSize) const
{
    std::vector<FaceMarks> all = detectAllOnCopy(work, photoSize);
    if (all.empty())
        return std::nullopt;
    return all.front();
}

std::vector<FaceMarks> Detector::detectAllOnCopy(const QImage &work, QSize photoSize) const
{
    if (work.isNull() || photoSize.isEmpty())
        return {};
    const QImage rgb = work.convertToFormat(QImage::Format_RGB32);
    // Work pixels to photo pixels, per axis (pixel centres at i + 0.5).
    const double sx = double(photoSize.width()) / rgb.width();
    const double sy = double(photoSize.height()) / rgb.height();

    std::vector<Pass> passes;
    {
        std::lock_guard lock(d->running);
        Pass upright;
        upright.image = rgb;
        upright.grey = greyOf(rgb);
        d->detectors[0](upright.grey, upright.found, kMinScore);
        const bool none = upright.found.empty();
        const bool small = none || std::any_of(upright.found.begin(), upright.found.end(), [](const auto &f) {
                               return side(f.rect) < kSmallFace;
                           });
        // Turned copies when nothing stands upright, the face may be rolled; they run
        // beside the search at twice the size.
        std::vector<Pass> turned(none ? kRolls.size() : 0);
        std::vector<std::future<void>> running;
        for (size_t i = 0; i < turned.size(); ++i) {
            running.push_back(std::async(std::launch::async, [&, i] {
                turned[i] = turnedCopy(rgb, kRolls[i]);
                d->detectors[i + 1](turned[i].grey, turned[i].found, kMinRolledScore);
            }));
        }
        if (small) {
            // Again at twice the size, for faces near the detector's smallest.
            Grey larger;
            dlib::pyramid_up(upright.grey, larger, dlib::pyramid_down<2>());
            std::vector<dlib::rect_detection> more;
            d->detectors[0](larger, more, kMinScore);
            for (auto &f : more)
                f.rect = dlib::rectangle((f.rect.left() + 1) / 2, (f.rect.top() + 1) / 2, f.rect.right() / 2,
                                         f.rect.bottom() / 2);
            merge(upright.found, more);
        }
        for (auto &r : running)
            r.get();
        if (!upright.found.empty()) {
            passes.push_back(std::move(upright));
        } else if (!turned.empty()) {
            // The copy whose best face scores highest.
            const auto bestScore = [](const Pass &p) {
                double best = -1;
                for (const auto &f : p.found)
                    best = std::max(best, f.detection_confidence);
                return best;
            };
            const auto best = std::max_element(turned.begin(), turned.end(), [&](const Pass &a, const Pass &b) {
                return bestScore(a) < bestScore(b);
            });
            if (!best->found.empty())
                passes.push_back(std::move(*best));
        }
    }
    if (passes.empty())
        return {};

    const Pass &found = passes.front();
    // Each face placed first, the head tops after, so that each face's scan knows the
    // faces above it.
    struct Placed
    {
        std::shared_ptr<const Pass> level; // the copy turned to level it; null: found's
        FaceGeometry geometry;
    };
    std::vector<Placed> placed;
    std::vector<FaceMarks> all;
    for (const auto &detection : found.found) {
        std::array<QPointF, 68> own = pointsOf(d->predictor(found.grey, detection.rect));
        // A face whose eyes still slope is placed again on a copy turned to level them:
        // the shape model follows upright faces best.
        std::shared_ptr<const Pass> level;
        const Pass *on = &found;
        double slope = eyeLine(own, QTransform());
        for (int round = 0; round < 2 && std::abs(slope) > kRelevel; ++round) {
            const double side = std::sqrt(double(detection.rect.area()));
            const QPointF centre = on->toWork.map(mean(own, 0, 68));
            auto next = std::make_shared<Pass>(turnedCopy(rgb, -eyeLine(own, on->toWork)));
            const QPointF at = next->toWork.inverted().map(centre);
            const dlib::rectangle box(long(std::lround(at.x() - side / 2)), long(std::lround(at.y() - side / 2)),
                                      long(std::lround(at.x() + side / 2)) - 1,
                                      long(std::lround(at.y() + side / 2)) - 1);
            own = pointsOf(d->predictor(next->grey, box));
            level = std::move(next);
            on = level.get();
            slope = eyeLine(own, QTransform());
        }
        const Pass &pass = *on;
        FaceGeometry geometry;
        // The scan climbs above the nose bridge, the head's axis above the eyes; the
        // face's centre line below them leans with a head turned aside.
        geometry.centreX = mean(own, kNoseBridgeFirst, kNoseTip - kNoseBridgeFirst + 1).x();
        int chinIndex = kChinFirst;
        for (int i = kChinFirst; i <= kChinLast; ++i)
            if (own[size_t(i)].y() > own[size_t(chinIndex)].y())
                chinIndex = i;
        geometry.chinY = own[size_t(chinIndex)].y();
        geometry.browY = browTop(own);
        const QPointF leftEye = mean(own, kLeftEyeFirst, kEyePoints);
        const QPointF rightEye = mean(own, kRightEyeFirst, kEyePoints);
        geometry.eyeDistance = std::hypot(rightEye.x() - leftEye.x(), rightEye.y() - leftEye.y());

        FaceMarks marks;
        marks.score = detection.detection_confidence;
        marks.roll = found.roll;
        // Copy pixels to photo pixels.
        const auto toPhoto = [&](QPointF p) {
            const QPointF w = pass.toWork.map(p);
            return QPointF((w.x() + 0.5) * sx - 0.5, (w.y() + 0.5) * sy - 0.5);
        };
        for (size_t i = 0; i < 68; ++i)
            marks.points[i] = toPhoto(own[i]);
        const QPointF leftInPhoto = toPhoto(leftEye), rightInPhoto = toPhoto(rightEye);
        marks.eyeTilt =
            std::atan2(rightInPhoto.y() - leftInPhoto.y(), rightInPhoto.x() - leftInPhoto.x()) * 180.0 / M_PI;
        const dlib::rectangle &r = detection.rect;
        QPolygonF corners;
        for (const QPointF &c : {QPointF(r.left(), r.top()), QPointF(r.right() + 1, r.top()),
                                 QPointF(r.right() + 1, r.bottom() + 1), QPointF(r.left(), r.bottom() + 1)}) {
            const QPointF w = found.toWork.map(c);
            corners << QPointF(w.x() * sx, w.y() * sy);
        }
        marks.box = corners.boundingRect();
        // The centre line taken where it passes between the inner eye corners: on a face
        // still rolled in the photo its X changes with the height.
        const double cornersY = (own[size_t(kLeftEyeInner)].y() + own[size_t(kRightEyeInner)].y()) / 2;
        marks.hana = int(std::lround(toPhoto(QPointF(centreLineX(own), cornersY)).x()));
        marks.ago = int(std::lround(toPhoto(QPointF(own[size_t(chinIndex)].x(), geometry.chinY)).y()));
        marks.estimate = toPhoto(QPointF(geometry.centreX, proportionalHeadTop(geometry))).y();
        all.push_back(marks);
        placed.push_back({std::move(level), geometry});
    }
    for (size_t i = 0; i < all.size(); ++i) {
        FaceMarks &marks = all[i];
        const Pass &pass = placed[i].level ? *placed[i].level : found;
        FaceGeometry geometry = placed[i].geometry;
        // Photo pixels to the copy's and back.
        const QTransform fromWork = pass.toWork.inverted();
        const auto toPhoto = [&](QPointF p) {
            const QPointF w = pass.toWork.map(p);
            return QPointF((w.x() + 0.5) * sx - 0.5, (w.y() + 0.5) * sy - 0.5);
        };
        if (const auto above = chinAbove(all, i))
            geometry.ceiling = fromWork.map(QPointF((marks.hana + 0.5) / sx - 0.5, (*above + 0.5) / sy - 0.5)).y();
        const std::vector<double> lines = scanHeadTopLines(pass.image, geometry);
        const std::optional<double> edge = int(lines.size()) >= kMinLines ? medianOf(lines) : std::nullopt;
        for (double y : lines)
            marks.headLines.push_back(toPhoto(QPointF(geometry.centreX, y)).y());
        marks.headFrom = edge ? HeadFrom::Edge : HeadFrom::Estimate;
        const double head = edge ? *edge : proportionalHeadTop(geometry);
        // The head top lies on the face's axis, inside the photo.
        const int headY = int(std::lround(toPhoto(QPointF(geometry.centreX, head)).y()));
        marks.head = std::clamp(headY, 0, photoSize.height() - 1);
    }
    orderByChoice(all, photoSize);
    for (FaceMarks &m : all)
        m.faces = int(all.size());
    return all;
}

void refineHeadTops(const QImage &photo, QSize workSize, std::vector<FaceMarks> &faces)
{
    if (photo.isNull() || workSize.isEmpty() || photo.height() <= workSize.height())
        return;
    const double rows = double(photo.height()) / workSize.height(); // photo rows to a copy row
    const int reach = int(std::ceil(kRefineReach * rows));
    const int half = std::max(1, int(std::lround(rows / 2))); // rows each side of a step
    const int band = std::max(0, int(rows / 2)); // columns either side of a line
    for (FaceMarks &marks : faces) {
        if (marks.headFrom == HeadFrom::Estimate)
            continue;
        const auto &p = marks.points;
        const QPointF leftEye = mean(p, kLeftEyeFirst, kEyePoints), rightEye = mean(p, kRightEyeFirst, kEyePoints);
        const double eyes = QLineF(leftEye, rightEye).length();
        // The face's axis leans with the eyes: its X at the head top's row.
        const double tilt = marks.eyeTilt * M_PI / 180;
        const double cornersY = (p[size_t(kLeftEyeInner)].y() + p[size_t(kRightEyeInner)].y()) / 2;
        const double axisX = marks.hana + (cornersY - marks.head) * std::tan(tilt);
        const double step = kRefineStep * eyes;

        // The lines stand kRefineStep apart along the eye line, each one's window centred
        // where the head top's row crosses it; part is what they cross, as RGB32.
        const double across = kRefineSideLines * step;
        const int left = int(std::floor(axisX - across * std::cos(tilt))) - band;
        const int right = int(std::ceil(axisX + across * std::cos(tilt))) + band;
        const int rise = int(std::ceil(across * std::abs(std::sin(tilt))));
        const QRect area =
            QRect(QPoint(left, marks.head - rise - reach - half), QPoint(right, marks.head + rise + reach + half))
                .intersected(photo.rect());
        if (area.isEmpty())
            continue;
        const QImage part = photo.copy(area).convertToFormat(QImage::Format_RGB32);
        std::vector<double> tops;
        for (int line = -kRefineSideLines; line <= kRefineSideLines; ++line) {
            const int x = int(std::lround(axisX + line * step * std::cos(tilt))) - area.left();
            const int centre = int(std::lround(marks.head + line * step * std::sin(tilt))) - area.top();
            const int x0 = std::max(0, x - band), x1 = std::min(part.width() - 1, x + band);
            if (x0 > x1)
                continue;
            // The line's mean colour on each row of part.
            std::vector<std::array<double, 3>> colour(size_t(part.height()));
            for (int y = 0; y < part.height(); ++y) {
                const auto *row = reinterpret_cast<const QRgb *>(part.constScanLine(y));
                std::array<double, 3> sum{};
                for (int i = x0; i <= x1; ++i) {
                    sum[0] += qRed(row[i]);
                    sum[1] += qGreen(row[i]);
                    sum[2] += qBlue(row[i]);
                }
                for (double &c : sum)
                    c /= x1 - x0 + 1;
                colour[size_t(y)] = sum;
            }
            const auto meanOf = [&](int from, int to) { // rows from..to-1 of part
                std::array<double, 3> sum{};
                for (int y = from; y < to; ++y)
                    for (size_t c = 0; c < 3; ++c)
                        sum[c] += colour[size_t(y)][c];
                for (double &c : sum)
                    c /= to - from;
                return sum;
            };
            std::optional<int> best;
            double strongest = 0;
            const int first = std::max(half, centre - reach);
            const int last = std::min(part.height() - half, centre + reach);
            for (int y = first; y <= last; ++y) {
                const auto above = meanOf(y - half, y), below = meanOf(y, y + half);
                const double d = std::hypot(above[0] - below[0], above[1] - below[1], above[2] - below[2]);
                if (d > strongest) {
                    strongest = d;
                    best = y;
                }
            }
            if (!best)
                continue;
            // The step's upper end, from one row to the next: the topmost row of hair,
            // where it begins to show.
            const auto change = [&](int y) {
                const auto &a = colour[size_t(y - 1)], &b = colour[size_t(y)];
                return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
            };
            int y = *best;
            for (int i = std::max(1, *best - half); i < std::min(part.height(), *best + half); ++i)
                if (change(i) > change(y))
                    y = i;
            const double sharpest = change(y);
            while (y > 1 && change(y - 1) >= kRefineOnset * sharpest)
                --y;
            tops.push_back(y + area.top() - line * step * std::sin(tilt)); // back onto the axis
        }
        if (const auto top = medianOf(tops))
            marks.head = std::clamp(int(std::lround(*top)), 0, photo.height() - 1);
    }
}

std::optional<double> chinAbove(const std::vector<FaceMarks> &faces, size_t face)
{
    if (face >= faces.size())
        return std::nullopt;
    const FaceMarks &own = faces[face];
    const double brows = browTop(own.points);
    const double highest = brows - kAboveLowest * (own.ago - brows);
    std::optional<double> lowest;
    for (size_t i = 0; i < faces.size(); ++i) {
        const FaceMarks &other = faces[i];
        if (i == face || other.ago >= highest || other.hana < own.box.left() || other.hana > own.box.right())
            continue;
        lowest = std::max(lowest.value_or(other.ago), double(other.ago));
    }
    return lowest;
}

double faceArea(const FaceMarks &face)
{
    const auto &p = face.points;
    const double width = QLineF(p[size_t(kJawLeft)], p[size_t(kJawRight)]).length();
    const QPointF brows = mean(p, kBrowFirst, kBrowLast - kBrowFirst + 1);
    const double height = QLineF(brows, p[size_t(kChinFirst + 1)]).length();
    return width * height;
}

void orderByChoice(std::vector<FaceMarks> &faces, QSize photoSize)
{
    const QPointF centre(photoSize.width() / 2.0, photoSize.height() / 2.0);
    const auto area = [](const FaceMarks &f) { return faceArea(f); };
    const auto offCentre = [&](const FaceMarks &f) {
        const QPointF d = f.box.center() - centre;
        return std::hypot(d.x(), d.y());
    };
    // Largest first; then, among those of about that size, the most central first.
    for (auto first = faces.begin(); first != faces.end(); ++first) {
        const double largest = area(
            *std::max_element(first, faces.end(), [&](const auto &a, const auto &b) { return area(a) < area(b); }));
        auto chosen = first;
        for (auto it = first; it != faces.end(); ++it)
            if (area(*it) >= kSameSize * largest
                && (area(*chosen) < kSameSize * largest || offCentre(*it) < offCentre(*chosen)))
                chosen = it;
        std::iter_swap(first, chosen);
    }
}

std::optional<size_t> faceAt(const std::vector<FaceMarks> &faces, QPointF point)
{
    std::optional<size_t> at;
    double nearest = 0;
    for (size_t i = 0; i < faces.size(); ++i) {
        if (!faces[i].box.contains(point))
            continue;
        const QPointF d = faces[i].box.center() - point;
        const double away = std::hypot(d.x(), d.y());
        if (!at || away < nearest) {
            at = i;
            nearest = away;
        }
    }
    return at;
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
