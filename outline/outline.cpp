#include "outline/outline.h"
#include "outline/graphcut.h"

#include "imaging/areareduction.h"
#include "imaging/files.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <vector>

// The method, in the order it runs:
//
// 1. A work copy: the photo area-reduced so that its longer side is kWorkSide (smaller
//    photos are used at their own size). Everything up to the alpha's coefficients runs
//    on it; only the last step touches the full photo.
// 2. Seeds from the 68 face points: sure person = the face hull (jaw and brows, drawn a
//    little inside) and a neck and torso band below the chin; probable person = the head
//    above the brows up to the head top (or its proportional estimate) plus a hair margin,
//    and the shoulders widening to the photo's bottom; sure background = a band along the
//    photo's edges except below the shoulder line where the body may reach them; the rest
//    probable background.
// 3. GrabCut from those seeds (detail::GraphCut: OpenCV's models and weights, the
//    per-pixel work on the workers and the max-flow on strips side by side, each
//    round's cut started from the last one's flow),
//    up to kGrabCutIterations rounds (fewer once a round changes almost nothing), the
//    stop checked between rounds; then once more on the
//    head's box alone from its result, so that the hair is told from the background
//    around it by colour models of that part only (a dark corner elsewhere in the photo
//    no longer claims dark hair). The person mask
//    keeps only the parts joined to the sure person and gets its small holes filled.
// 4. A trimap from that mask: an unknown band of kEdgeBand around the outline,
//    kHairBand above the brows where hair makes the edge soft.
// 5. Alpha by a guided filter with the work copy's colour as the guide and the mask as
//    the input, as its linear coefficients (He, Sun, Tang: the colour guided filter; the
//    coefficients' box means upsampled as in their fast variant). In the trimap's sure
//    parts the coefficients are set to give 0 or 1 exactly, so the face and the body stay
//    as they are. The coefficients are smooth, so their bilinear upsampling with the full
//    photo's own colours as the guide gives a full-resolution alpha that follows the
//    photo's edges, without any full-size working plane. OpenCV's information-flow
//    matting takes 2.0 s at 512 px and 2.7 s at 640 px on the portrait's head alone
//    here, single-threaded: several times the whole replace of a 24 MP photo, before its
//    alpha is even brought up to full size.
// 6. Foreground colour by blur fusion (Germer et al.): the local means of the foreground
//    and of the background weighted by alpha, and per pixel
//    F = Fmean + alpha (I - alpha Fmean - (1 - alpha) Bmean), so that the old
//    background does not tint the hair edge. Alphas within kSnap of 0 or 1 are taken as
//    0 or 1: a photo that is already plain keeps its pixels there.
// 7. Composite at full resolution on the chosen colour: alpha F + (1 - alpha) colour
//    (near an old background of about that colour, see kKeepDistance), in bands of rows
//    on the worker threads, the stop checked between groups of bands. Photo pixels that
//    fall between four work pixels of the trimap's same sure part are copied or filled
//    without sampling the planes: most of a photo.

namespace pictra::outline {

namespace {

using imaging::fail;
using imaging::Failure;

// The work copy's longer side: a hair strand of a 24 MP photo stays near a work pixel
// wide for the guided filter.
constexpr int kWorkSide = 640;
// GrabCut on a copy of 320 or 480 px, or with 3 rounds, lost hair and took in background
// blocks beside the shoulders of the drawn test person, so it runs on the work copy
// itself; 4 rounds and then 4 on the head's box alone (step 3) did as well there as 5
// and 5. Cutting on a half-size copy and then only on a band around its outline at the
// work size (two or four times faster) took a background block beside the hair of the
// drawn person into the hair, whatever the band's width.
constexpr int kGrabCutIterations = 4;
// Rounds after the second stop early once one changes fewer than this part of the cut's
// pixels: the outline has settled. On the drawn test persons, the sample portrait and the
// group photo the rounds changed 10 to 15 %, then 0.2 to 1 %, then 0.003 to 1.2 % of the
// work copy, and the head's rounds on their own 0.1 to 3 %, then 0 to 0.5 % of their box;
// a round after one below this moved a few pixels, here and there back again, and the
// drawn persons' alpha errors stayed as they were.
constexpr double kSettled = 0.0005;
// Each side of another face's box given up before it is taken as sure background, as a
// part of the box's size.
constexpr double kOtherInset = 0.15;
// Below another face, the middle half of its box's width down to the photo's bottom is
// taken as sure background too (that person's body), where it lies at least this many
// jaw widths beside this person's nose line: clear of the shoulders (about 1.5 jaw widths
// out), in a group photo where the neighbours stand shoulder to shoulder.
constexpr double kOtherBodyClear = 1.5;
// A known head top (with its margin) within this many brows-to-chin heights of the
// photo's top edge is where the hair leaves the photo: the real top lies at or above
// it, so the sure head core may reach closer to it. On a tight crop whose hair runs
// into the top edge over a background of the hair's own brown, a core three quarters
// of the way up left the hair above it and beside it to the background's colour model.
constexpr double kHairCutOff = 0.1;
// Smallest photo side and smallest face (jaw width in work pixels) outlined.
constexpr int kMinSide = 32;
constexpr double kMinFaceWidth = 12;
// Unknown band radii as parts of the jaw width: the face width sets the scale of the
// edge's blur and of the hair's fringe whatever the photo's size.
constexpr double kEdgeBand = 0.04;
constexpr double kHairBand = 0.12;
// Guided filter window radius (as a part of the jaw width) and its regularisation in
// squared colour units (0..1): small enough that a hair's contrast moves alpha, large
// enough that the noise of a flat background does not.
constexpr double kGuideRadius = 0.05;
constexpr double kGuideEps = 2e-4;
// Alphas within this of 0 or 1 are taken as 0 or 1 (the rest stretched between), so that
// the filter's small ripple neither tints a plain background nor thins the face.
constexpr double kSnap = 0.03;
// Composite. Where the old background is within kKeepDistance (0..1, largest channel) of
// the new colour, the pixel moves by its background share of that difference alone
// (I + (1 - alpha)(colour - B)), which is exact there whatever alpha's error; farther
// away the unmixed foreground is laid on the colour (alpha F + (1 - alpha) colour), which
// does not carry the old background's texture into the hair. Between, a blend.
constexpr double kKeepDistance = 24.0 / 255;

const QString kStopped = QStringLiteral("stopped");
const QString kTooSmall = QStringLiteral("photo or face too small to outline");
const QString kTooLarge = QStringLiteral("photo too large to outline");
const QString kFaceAtEdge = QStringLiteral("the face lies at the photo's edge");
const QString kNoSeparation = QStringLiteral("the person and the background could not be told apart");

Failure outOfMemory()
{
    return Failure{QStringLiteral("out of memory"), 0, true};
}

// Where the face lies in work pixels.
struct Geometry
{
    double cx = 0; // nose centre line
    double browY = 0; // top of the brows
    double chinY = 0;
    double faceW = 0; // jaw width
    double faceH = 0; // brows to chin
    double headTop = 0;
    bool headKnown = false; // headTop given, not estimated
    std::vector<cv::Point> hull; // jaw and brows, drawn a little inside
    std::vector<cv::Rect> others; // other people's faces
};

// The coefficients and colour means that the full-resolution passes sample, each a
// CV_32F plane of the work copy's size.
struct Model
{
    cv::Mat a[3], b; // alpha = a . I + b, I the colour in 0..1 (blue, green, red)
    cv::Mat fg[3], bg[3]; // blur-fusion means of foreground and background, 0..1
    // Per work pixel, for the cell between it and its right and lower neighbours: kSureFg
    // or kSureBg where all four give that alpha exactly, so that the photo's pixels
    // sampled between them are copied or filled without the planes; else 0.
    cv::Mat cells;
};

constexpr uchar kSureFg = 1, kSureBg = 2;

bool finite(const QPointF &p)
{
    return std::isfinite(p.x()) && std::isfinite(p.y());
}

// The photo as RGB32 or ARGB32 (converted only when it is neither).
QImage readable(const QImage &photo)
{
    switch (photo.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return photo;
    default:
        return photo.convertToFormat(QImage::Format_RGB32);
    }
}

cv::Mat workCopy(const QImage &photo, double *scale)
{
    const int side = std::max(photo.width(), photo.height());
    QImage work;
    if (side > kWorkSide) {
        const double s = double(kWorkSide) / side;
        const QSize to(std::max(1, int(std::lround(photo.width() * s))),
                       std::max(1, int(std::lround(photo.height() * s))));
        work = imaging::detail::AreaReduction(photo.size(), to).reduce(photo);
    } else {
        work = photo.convertToFormat(QImage::Format_RGB32);
    }
    if (work.isNull())
        return {};
    *scale = double(work.width()) / photo.width();
    const cv::Mat bgra(work.height(), work.width(), CV_8UC4, const_cast<uchar *>(work.constBits()),
                       size_t(work.bytesPerLine()));
    cv::Mat bgr;
    cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
}

cv::Point pt(double x, double y)
{
    return {int(std::lround(x)), int(std::lround(y))};
}

std::optional<Geometry> geometryOf(const Face &face, double scale, QSize photoSize, Failure *why)
{
    for (const QPointF &p : face.points) {
        if (!finite(p)) {
            *why = fail(kTooSmall);
            return std::nullopt;
        }
    }
    // Jaw and brows must lie inside the photo, clear of its sides and top.
    const auto &pts = face.points;
    double left = 1e300, right = -1e300, top = 1e300, bottom = -1e300;
    for (int i = 0; i < 27; ++i) {
        left = std::min(left, pts[size_t(i)].x());
        right = std::max(right, pts[size_t(i)].x());
        top = std::min(top, pts[size_t(i)].y());
        bottom = std::max(bottom, pts[size_t(i)].y());
    }
    const double jaw = std::hypot(pts[16].x() - pts[0].x(), pts[16].y() - pts[0].y());
    if (jaw * scale < kMinFaceWidth) {
        *why = fail(kTooSmall);
        return std::nullopt;
    }
    const double margin = 0.02 * jaw;
    if (left < margin || top < margin || right > photoSize.width() - 1 - margin
        || bottom > photoSize.height() - 1 - margin) {
        *why = fail(kFaceAtEdge);
        return std::nullopt;
    }

    Geometry g;
    g.cx = 0.5 * (pts[27].x() + pts[30].x()) * scale;
    g.browY = top * scale;
    g.chinY = pts[8].y() * scale;
    g.faceW = jaw * scale;
    g.faceH = std::max(g.chinY - g.browY, 0.5 * g.faceW);
    // Brows to head top is about two thirds of brows to chin with the hair; a known head
    // top is used as it is, with a margin for stray hair above it.
    g.headKnown = face.headTop.has_value();
    g.headTop = face.headTop ? *face.headTop * scale - 0.06 * g.faceH : g.browY - 0.85 * g.faceH;
    QPointF centre;
    for (int i = 0; i < 27; ++i)
        centre += pts[size_t(i)] * scale;
    centre /= 27;
    std::vector<cv::Point> points;
    for (int i = 0; i < 27; ++i) {
        const QPointF p = centre + (pts[size_t(i)] * scale - centre) * 0.92;
        points.emplace_back(int(std::lround(p.x())), int(std::lround(p.y())));
    }
    cv::convexHull(points, g.hull);
    for (const QRectF &box : face.others) {
        if (!std::isfinite(box.x()) || !std::isfinite(box.y()) || !std::isfinite(box.width())
            || !std::isfinite(box.height()) || box.isEmpty())
            continue;
        // The middle of the box: the detector's box reaches past the face's sides.
        const QRectF inner = box.adjusted(kOtherInset * box.width(), kOtherInset * box.height(),
                                          -kOtherInset * box.width(), -kOtherInset * box.height());
        g.others.emplace_back(pt(inner.left() * scale, inner.top() * scale),
                              pt(inner.right() * scale, inner.bottom() * scale));
    }
    return g;
}

// Whether the rounds may end after round (from 0), which changed that many labels of pixels.
bool settled(int round, int changed, size_t pixels)
{
    return round >= 1 && double(changed) < kSettled * double(pixels);
}

// How far the sure head core reaches from the brows towards the head top, as a part of
// that distance: less of it when the head top is only estimated, more when the hair
// leaves the photo at its top edge (see kHairCutOff).
double coreReach(const Geometry &g)
{
    if (!g.headKnown)
        return 0.45;
    if (g.headTop <= kHairCutOff * g.faceH)
        return 0.85;
    return 0.75;
}

// GrabCut's starting labels.
cv::Mat seeds(const cv::Mat &work, const Geometry &g)
{
    const int w = work.cols, h = work.rows;
    cv::Mat mask(h, w, CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
    const double fw = g.faceW, fh = g.faceH;

    // Edge band, except below the shoulder line across the body's width.
    const int band = std::max(2, int(std::lround(0.02 * std::max(w, h))));
    mask.rowRange(0, std::min(band, h)).setTo(cv::GC_BGD);
    mask.colRange(0, std::min(band, w)).setTo(cv::GC_BGD);
    mask.colRange(std::max(0, w - band), w).setTo(cv::GC_BGD);
    mask.rowRange(std::max(0, h - band), h).setTo(cv::GC_BGD);
    const double shoulderY = g.chinY + 0.5 * fh;
    if (shoulderY < h) {
        const int y0 = std::max(0, int(shoulderY));
        // Shoulders span about three jaw widths; the band stays beyond a little more.
        const int x0 = std::clamp(int(g.cx - 2.0 * fw), 0, w), x1 = std::clamp(int(g.cx + 2.0 * fw), 0, w);
        if (x1 > x0)
            mask(cv::Rect(x0, y0, x1 - x0, h - y0)).setTo(cv::GC_PR_BGD);
    }

    // Probable person: the head with its hair and the shoulders widening downwards.
    const double headHalfW = 0.68 * fw;
    const double headUp = std::max(g.browY - g.headTop, 0.2 * fh);
    cv::ellipse(mask, pt(g.cx, g.browY), cv::Size(int(std::lround(headHalfW)), int(std::lround(headUp))), 0, 180, 360,
                cv::Scalar(cv::GC_PR_FGD), cv::FILLED);
    cv::rectangle(mask, pt(g.cx - headHalfW, g.browY), pt(g.cx + headHalfW, g.chinY - 0.2 * fh),
                  cv::Scalar(cv::GC_PR_FGD), cv::FILLED);
    const std::vector<cv::Point> body{pt(g.cx - 0.5 * fw, g.chinY - 0.3 * fh),
                                      pt(g.cx + 0.5 * fw, g.chinY - 0.3 * fh),
                                      pt(g.cx + 1.7 * fw, g.chinY + 0.9 * fh),
                                      pt(g.cx + 2.6 * fw, h + fh),
                                      pt(g.cx - 2.6 * fw, h + fh),
                                      pt(g.cx - 1.7 * fw, g.chinY + 0.9 * fh)};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{body}, cv::Scalar(cv::GC_PR_FGD));

    // Other people's faces: sure background, where they do not reach into this person's
    // sure parts drawn next.
    for (const cv::Rect &other : g.others) {
        const cv::Rect box = other & cv::Rect(0, 0, w, h);
        if (!box.empty())
            mask(box).setTo(cv::GC_BGD);
        // Below it, the middle of the other's body, where it is clear of this person's
        // shoulders.
        const int reach = int(std::lround(kOtherBodyClear * fw));
        const bool onRight = other.x + 0.5 * other.width > g.cx;
        const int left = std::max(other.x + other.width / 4, onRight ? int(g.cx) + reach : 0);
        const int right = std::min(other.x + other.width * 3 / 4, onRight ? w : int(g.cx) - reach);
        const int top = std::max(0, other.y + other.height);
        if (right > left && top < h)
            mask(cv::Rect(left, top, right - left, h - top) & cv::Rect(0, 0, w, h)).setTo(cv::GC_BGD);
    }

    // Sure person: the face, the middle of the head above the brows (hair or scalp; less
    // of it when the head top is only estimated), the neck and the middle of the torso.
    cv::fillConvexPoly(mask, g.hull, cv::Scalar(cv::GC_FGD));
    const double coreUp = coreReach(g) * (g.browY - g.headTop);
    if (coreUp > 1)
        cv::ellipse(mask, pt(g.cx, g.browY), cv::Size(int(std::lround(0.5 * fw)), int(std::lround(coreUp))), 0, 180,
                    360, cv::Scalar(cv::GC_FGD), cv::FILLED);
    cv::rectangle(mask, pt(g.cx - 0.2 * fw, g.chinY - 0.3 * fh), pt(g.cx + 0.2 * fw, g.chinY + 0.6 * fh),
                  cv::Scalar(cv::GC_FGD), cv::FILLED);
    const std::vector<cv::Point> torso{pt(g.cx - 0.3 * fw, g.chinY + 0.6 * fh),
                                       pt(g.cx + 0.3 * fw, g.chinY + 0.6 * fh),
                                       pt(g.cx + 1.0 * fw, g.chinY + 1.5 * fh),
                                       pt(g.cx + 1.0 * fw, h + fh),
                                       pt(g.cx - 1.0 * fw, h + fh),
                                       pt(g.cx - 1.0 * fw, g.chinY + 1.5 * fh)};
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{torso}, cv::Scalar(cv::GC_FGD));
    return mask;
}

// GrabCut's person, joined to the sure person, its small holes filled (CV_8U 0/255).
cv::Mat cleanPerson(const cv::Mat &labels, const cv::Mat &sure)
{
    cv::Mat person = (labels & 1) * 255;
    cv::Mat ids, stats, centroids;
    const int n = cv::connectedComponentsWithStats(person, ids, stats, centroids, 8, CV_32S);
    std::vector<uchar> keep(size_t(n), 0);
    for (int y = 0; y < sure.rows; ++y) {
        const uchar *s = sure.ptr<uchar>(y);
        const int *id = ids.ptr<int>(y);
        for (int x = 0; x < sure.cols; ++x)
            if (s[x] && id[x] > 0)
                keep[size_t(id[x])] = 1;
    }
    const int w = person.cols, h = person.rows;
    // Background parts not touching the photo's edge and smaller than this are holes: a
    // collar's or a ring's inside; a gap between an arm and the body is larger.
    const int smallHole = std::max(4, w * h / 100);
    cv::Mat holeIds, holeStats, holeCentroids;
    const cv::Mat background = 255 - person;
    const int holes = cv::connectedComponentsWithStats(background, holeIds, holeStats, holeCentroids, 4, CV_32S);
    std::vector<uchar> fill(size_t(holes), 0);
    for (int i = 1; i < holes; ++i) {
        const int x = holeStats.at<int>(i, cv::CC_STAT_LEFT), y = holeStats.at<int>(i, cv::CC_STAT_TOP);
        const int bw = holeStats.at<int>(i, cv::CC_STAT_WIDTH), bh = holeStats.at<int>(i, cv::CC_STAT_HEIGHT);
        const bool edge = x == 0 || y == 0 || x + bw == w || y + bh == h;
        fill[size_t(i)] = !edge && holeStats.at<int>(i, cv::CC_STAT_AREA) < smallHole;
    }
    for (int y = 0; y < h; ++y) {
        uchar *p = person.ptr<uchar>(y);
        const int *id = ids.ptr<int>(y);
        const int *hole = holeIds.ptr<int>(y);
        for (int x = 0; x < w; ++x)
            p[x] = (id[x] > 0 && keep[size_t(id[x])]) || fill[size_t(hole[x])] ? 255 : 0;
    }
    return person;
}

cv::Mat disc(int radius)
{
    return cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
}

// The box mean of m of radius r into out (a plane of m's size, or empty). The border is
// reflected at m's own edges even where m is a part of a larger block.
void boxMean(const cv::Mat &m, int r, cv::Mat &out)
{
    cv::boxFilter(m, out, CV_32F, cv::Size(2 * r + 1, 2 * r + 1), cv::Point(-1, -1), true,
                  cv::BORDER_REFLECT | cv::BORDER_ISOLATED);
}

// CV_32F planes of one size cut from one block. A plane of its own is a fresh mapping
// whose pages the kernel brings in one fault at a time and whose release stops every
// worker for the unmapping; the guided filter and the colour means take about fifty.
class Planes
{
public:
    Planes(cv::Size size, int count)
        : m_size(size)
        , m_count(count)
        , m_block(size.height * count, size.width, CV_32F)
    {}
    // The next plane (taken on the calling thread).
    cv::Mat take()
    {
        CV_Assert(m_next < m_count);
        const int y = m_size.height * m_next++;
        return m_block.rowRange(y, y + m_size.height);
    }
    // Every plane free again, for work whose planes are all taken anew.
    void reuse() { m_next = 0; }

private:
    cv::Size m_size;
    int m_count, m_next = 0;
    cv::Mat m_block;
};

// The planes guidedCoefficients() and colourMeans() take from their scratch at most.
constexpr int kScratchPlanes = 27;

// Runs the jobs side by side on the workers: box filters over the work copy, each on one
// thread (a filter alone does not split), about a millisecond each.
void sideBySide(const std::vector<std::function<void()>> &jobs)
{
    imaging::forRowBands(
        int(jobs.size()), qint64(1) << 20,
        [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                jobs[size_t(i)]();
        },
        0, int(jobs.size()));
}

// The work copy's colour planes (blue, green, red) in 0..1.
void colourPlanes(const cv::Mat &work, cv::Mat I[3])
{
    cv::Mat f;
    work.convertTo(f, CV_32F, 1.0 / 255);
    cv::split(f, I);
}

// The guided filter's coefficients, their means, and the trimap's sure parts set; the
// covariances are taken from the means where the coefficients read them, not stored.
void guidedCoefficients(const cv::Mat I[3], const cv::Mat &person, const cv::Mat &sureFg, const cv::Mat &sureBg, int r,
                        Planes &scratch, Model &m)
{
    const cv::Size size = I[0].size();
    cv::Mat p = scratch.take();
    person.convertTo(p, CV_32F, 1.0 / 255);
    cv::Mat meanI[3], meanIp[3], meanP;
    cv::Mat var[6]; // rr rg rb gg gb bb in blue, green, red order of I: means of the products
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    {
        cv::Mat products[9];
        for (cv::Mat &plane : products)
            plane = scratch.take();
        for (int c = 0; c < 3; ++c) {
            meanI[c] = scratch.take();
            meanIp[c] = scratch.take();
        }
        meanP = scratch.take();
        for (cv::Mat &plane : var)
            plane = scratch.take();
        std::vector<std::function<void()>> jobs;
        for (int c = 0; c < 3; ++c) {
            jobs.push_back([&, c] { boxMean(I[c], r, meanI[c]); });
            jobs.push_back([&, c] {
                cv::multiply(I[c], p, products[c]);
                boxMean(products[c], r, meanIp[c]);
            });
        }
        jobs.push_back([&] { boxMean(p, r, meanP); });
        for (int k = 0; k < 6; ++k)
            jobs.push_back([&, k] {
                cv::multiply(I[pairs[k][0]], I[pairs[k][1]], products[3 + k]);
                boxMean(products[3 + k], r, var[k]);
            });
        sideBySide(jobs);
    }

    cv::Mat a[3], b = scratch.take();
    for (int c = 0; c < 3; ++c)
        a[c] = scratch.take();
    imaging::forRowBands(
        size.height, size.width,
        [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float *mI[3] = {meanI[0].ptr<float>(y), meanI[1].ptr<float>(y), meanI[2].ptr<float>(y)};
                const float *mIp[3] = {meanIp[0].ptr<float>(y), meanIp[1].ptr<float>(y), meanIp[2].ptr<float>(y)};
                const float *mP = meanP.ptr<float>(y);
                const float *v[6];
                for (int k = 0; k < 6; ++k)
                    v[k] = var[k].ptr<float>(y);
                float *ac[3] = {a[0].ptr<float>(y), a[1].ptr<float>(y), a[2].ptr<float>(y)};
                float *bc = b.ptr<float>(y);
                for (int x = 0; x < size.width; ++x) {
                    // The covariances in single precision, each a rounded product taken from
                    // a rounded mean.
                    float cv[6];
                    for (int k = 0; k < 6; ++k) {
                        const float product = mI[pairs[k][0]][x] * mI[pairs[k][1]][x];
                        cv[k] = v[k][x] - product;
                    }
                    const double s00 = cv[0] + kGuideEps, s01 = cv[1], s02 = cv[2];
                    const double s11 = cv[3] + kGuideEps, s12 = cv[4];
                    const double s22 = cv[5] + kGuideEps;
                    const double mp = mP[x];
                    double cov[3];
                    for (int c = 0; c < 3; ++c)
                        cov[c] = mIp[c][x] - mI[c][x] * mp;
                    // Inverse of the symmetric 3 x 3 by its cofactors.
                    const double c00 = s11 * s22 - s12 * s12, c01 = s02 * s12 - s01 * s22, c02 = s01 * s12 - s02 * s11;
                    const double c11 = s00 * s22 - s02 * s02, c12 = s01 * s02 - s00 * s12, c22 = s00 * s11 - s01 * s01;
                    const double det = s00 * c00 + s01 * c01 + s02 * c02;
                    double coef[3] = {0, 0, 0};
                    if (std::abs(det) > 1e-18) {
                        coef[0] = (c00 * cov[0] + c01 * cov[1] + c02 * cov[2]) / det;
                        coef[1] = (c01 * cov[0] + c11 * cov[1] + c12 * cov[2]) / det;
                        coef[2] = (c02 * cov[0] + c12 * cov[1] + c22 * cov[2]) / det;
                    }
                    double bb = mp;
                    for (int c = 0; c < 3; ++c) {
                        ac[c][x] = float(coef[c]);
                        bb -= coef[c] * mI[c][x];
                    }
                    bc[x] = float(bb);
                }
            }
        },
        4096);
    sideBySide({[&] { boxMean(a[0], r, m.a[0]); }, [&] { boxMean(a[1], r, m.a[1]); }, [&] { boxMean(a[2], r, m.a[2]); },
                [&] { boxMean(b, r, m.b); }});
    for (int c = 0; c < 3; ++c)
        m.a[c].setTo(0, sureFg | sureBg);
    m.b.setTo(1, sureFg);
    m.b.setTo(0, sureBg);
}

// Blur-fusion means of foreground and background colour from the work copy's alpha.
void colourMeans(const cv::Mat I[3], int r, Planes &scratch, Model &m)
{
    const cv::Size size = I[0].size();
    cv::Mat alpha = scratch.take(), product = scratch.take(), beta = scratch.take();
    m.b.copyTo(alpha);
    for (int c = 0; c < 3; ++c) {
        cv::multiply(m.a[c], I[c], product);
        alpha += product;
    }
    cv::max(alpha, 0.0, alpha);
    cv::min(alpha, 1.0, alpha);
    cv::subtract(1.0, alpha, beta);
    // The colour weighted by each side, once for both radii.
    cv::Mat ia[3], ib[3];
    {
        std::vector<std::function<void()>> jobs;
        for (int c = 0; c < 3; ++c) {
            ia[c] = scratch.take();
            ib[c] = scratch.take();
            jobs.push_back([&, c] { cv::multiply(I[c], alpha, ia[c]); });
            jobs.push_back([&, c] { cv::multiply(I[c], beta, ib[c]); });
        }
        sideBySide(jobs);
    }
    // Two radii: the narrow one where it has weight, the wide one to reach across a
    // broad band.
    cv::Mat wa = scratch.take(), wb = scratch.take(), wa4 = scratch.take(), wb4 = scratch.take();
    cv::Mat fa[3], fb[3], fa4[3], fb4[3];
    for (int c = 0; c < 3; ++c) {
        fa[c] = scratch.take();
        fb[c] = scratch.take();
        fa4[c] = scratch.take();
        fb4[c] = scratch.take();
    }
    {
        std::vector<std::function<void()>> jobs{[&] { boxMean(alpha, r, wa); }, [&] { boxMean(beta, r, wb); },
                                                [&] { boxMean(alpha, 4 * r, wa4); },
                                                [&] { boxMean(beta, 4 * r, wb4); }};
        for (int c = 0; c < 3; ++c) {
            jobs.push_back([&, c] { boxMean(ia[c], r, fa[c]); });
            jobs.push_back([&, c] { boxMean(ib[c], r, fb[c]); });
            jobs.push_back([&, c] { boxMean(ia[c], 4 * r, fa4[c]); });
            jobs.push_back([&, c] { boxMean(ib[c], 4 * r, fb4[c]); });
        }
        sideBySide(jobs);
    }
    imaging::forRowBands(
        size.height, size.width,
        [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float *wA = wa.ptr<float>(y), *wB = wb.ptr<float>(y), *wA4 = wa4.ptr<float>(y),
                            *wB4 = wb4.ptr<float>(y);
                for (int c = 0; c < 3; ++c) {
                    const float *i = I[c].ptr<float>(y);
                    const float *sA = fa[c].ptr<float>(y), *sB = fb[c].ptr<float>(y), *sA4 = fa4[c].ptr<float>(y),
                                *sB4 = fb4[c].ptr<float>(y);
                    float *fg = m.fg[c].ptr<float>(y), *bg = m.bg[c].ptr<float>(y);
                    const auto mean = [](float sum, float weight, float sum4, float weight4, float own) {
                        if (weight > 1e-3f)
                            return sum / weight;
                        if (weight4 > 1e-4f)
                            return sum4 / weight4;
                        return own;
                    };
                    for (int x = 0; x < size.width; ++x) {
                        fg[x] = mean(sA[x], wA[x], sA4[x], wA4[x], i[x]);
                        bg[x] = mean(sB[x], wB[x], sB4[x], wB4[x], i[x]);
                    }
                }
            }
        },
        4096);
}

cv::Mat sureCells(const cv::Mat &sureFg, const cv::Mat &sureBg)
{
    const int w = sureFg.cols, h = sureFg.rows;
    cv::Mat cells(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y) {
        const int y1 = std::min(y + 1, h - 1);
        const uchar *f0 = sureFg.ptr<uchar>(y), *f1 = sureFg.ptr<uchar>(y1);
        const uchar *b0 = sureBg.ptr<uchar>(y), *b1 = sureBg.ptr<uchar>(y1);
        uchar *out = cells.ptr<uchar>(y);
        for (int x = 0; x < w; ++x) {
            const int x1 = std::min(x + 1, w - 1);
            out[x] = f0[x] && f0[x1] && f1[x] && f1[x1] ? kSureFg : b0[x] && b0[x1] && b1[x] && b1[x1] ? kSureBg : 0;
        }
    }
    return cells;
}

// The work up to the model, shared by the mask and the replace.
struct Analysis
{
    Model model;
    QSize workSize;
};

imaging::Result<Analysis> analyse(const QImage &photo, const Face &face, const ProgressReport &progress,
                                  const StopCheck &stop)
{
    const auto stopped = [&] { return stop && stop(); };
    const auto report = [&](int percent) {
        if (progress)
            progress(percent);
    };
    if (photo.isNull() || photo.width() < kMinSide || photo.height() < kMinSide)
        return fail(kTooSmall);
    if (qint64(photo.width()) * photo.height() > imaging::kMaxPixels)
        return fail(kTooLarge);
    if (stopped())
        return fail(kStopped);
    try {
        double scale = 1;
        const cv::Mat work = workCopy(photo, &scale);
        if (work.empty())
            return outOfMemory();
        report(5);
        Failure why;
        const auto g = geometryOf(face, scale, photo.size(), &why);
        if (!g)
            return why;
        if (stopped())
            return fail(kStopped);

        cv::Mat labels = seeds(work, *g);
        const cv::Mat seedLabels = labels.clone();
        const cv::Mat sureSeed = labels == cv::GC_FGD;
        if (cv::countNonZero(sureSeed) == 0 || cv::countNonZero(labels == cv::GC_BGD) == 0)
            return fail(kNoSeparation);
        // GrabCut's k-means starts from the thread's random state: the same photo gives
        // the same outline on every call and thread.
        cv::theRNG().state = 0x9e3779b97f4a7c15ull;
        detail::GraphCut cut(work, labels);
        if (!cut.init())
            return fail(kNoSeparation);
        for (int i = 0; i < kGrabCutIterations; ++i) {
            const int changed = cut.round();
            report(10 + 50 * (i + 1) / kGrabCutIterations);
            if (stopped())
                return fail(kStopped);
            if (settled(i, changed, work.total()))
                break;
        }
        {
            // The head again on its own: colour models that see only the hair and what lies
            // around it, not a dark corner elsewhere of the hair's colour.
            const cv::Rect box = cv::Rect(pt(g->cx - 1.3 * g->faceW, g->headTop - 0.4 * g->faceH),
                                          pt(g->cx + 1.3 * g->faceW, g->browY + 0.3 * g->faceH))
                                 & cv::Rect(0, 0, work.cols, work.rows);
            cv::Mat head = labels(box).clone();
            const cv::Mat sure = seedLabels(box);
            sure.copyTo(head, (sure == cv::GC_FGD) | (sure == cv::GC_BGD));
            const int bg = cv::countNonZero((head & 1) == 0), fg = cv::countNonZero(head & 1);
            if (box.area() > 64 && bg > 16 && fg > 16) {
                const cv::Mat headWork = work(box).clone();
                detail::GraphCut headCut(headWork, head);
                if (headCut.init())
                    for (int i = 0; i < kGrabCutIterations; ++i) {
                        const int changed = headCut.round();
                        if (settled(i, changed, headWork.total()))
                            break;
                    }
                head.copyTo(labels(box));
            }
            if (stopped())
                return fail(kStopped);
        }
        const cv::Mat person = cleanPerson(labels, sureSeed);
        if (cv::countNonZero(person) == 0)
            return fail(kNoSeparation);

        // Trimap: the wide band above the brows and across the head, the narrow one elsewhere.
        const int edge = std::max(1, int(std::lround(kEdgeBand * g->faceW)));
        const int hair = std::max(edge + 1, int(std::lround(kHairBand * g->faceW)));
        cv::Mat hairZone = cv::Mat::zeros(work.size(), CV_8UC1);
        cv::ellipse(
            hairZone, pt(g->cx, g->browY + 0.3 * g->faceH),
            cv::Size(int(std::lround(1.0 * g->faceW)), int(std::lround(g->browY - g->headTop + 0.6 * g->faceH))), 0, 0,
            360, cv::Scalar(255), cv::FILLED);
        cv::Mat inEdge, inHair, outEdge, outHair;
        cv::erode(person, inEdge, disc(edge));
        cv::erode(person, inHair, disc(hair));
        cv::dilate(person, outEdge, disc(edge));
        cv::dilate(person, outHair, disc(hair));
        cv::Mat sureFg, sureBg;
        inEdge.copyTo(sureFg);
        inHair.copyTo(sureFg, hairZone);
        outEdge.copyTo(sureBg);
        outHair.copyTo(sureBg, hairZone);
        sureBg = sureBg == 0;
        sureFg = sureFg != 0;
        report(65);
        if (stopped())
            return fail(kStopped);

        Analysis result;
        result.workSize = QSize(work.cols, work.rows);
        const int radius = std::max(1, int(std::lround(kGuideRadius * g->faceW)));
        cv::Mat I[3];
        colourPlanes(work, I);
        {
            // The model's planes in one block that the result keeps, the rest in another
            // that goes with this scope.
            Planes model(work.size(), 10);
            Model &m = result.model;
            for (int c = 0; c < 3; ++c) {
                m.a[c] = model.take();
                m.fg[c] = model.take();
                m.bg[c] = model.take();
            }
            m.b = model.take();
            Planes scratch(work.size(), kScratchPlanes);
            guidedCoefficients(I, person, sureFg, sureBg, radius, scratch, m);
            scratch.reuse();
            colourMeans(I, hair, scratch, m);
        }
        result.model.cells = sureCells(sureFg, sureBg);
        report(70);
        if (stopped())
            return fail(kStopped);
        return result;
    } catch (const std::bad_alloc &) {
        return outOfMemory();
    } catch (const cv::Exception &e) {
        if (e.code == cv::Error::StsNoMem)
            return outOfMemory();
        return fail(kNoSeparation + QStringLiteral(" (") + QString::fromStdString(e.msg) + u')');
    }
}

// Bilinear sampling of the model's planes along the photo's rows.
class Sampler
{
public:
    Sampler(const Model &model, QSize work, QSize photo)
        : m_model(model)
        , m_work(work)
        , m_photo(photo)
    {
        const double sx = double(work.width()) / photo.width();
        m_x0.resize(size_t(photo.width()));
        m_wx.resize(size_t(photo.width()));
        for (int x = 0; x < photo.width(); ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(work.width() - 1));
            const int x0 = std::min(int(fx), work.width() - 2 < 0 ? 0 : work.width() - 2);
            m_x0[size_t(x)] = x0;
            m_wx[size_t(x)] = float(fx - x0);
        }
    }

    static constexpr int kPlanes = 10; // a0 a1 a2 b fg0 fg1 fg2 bg0 bg1 bg2

    // The work row and column below and left of photo row y and column x.
    int row0(int y) const
    {
        const double sy = double(m_work.height()) / m_photo.height();
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(m_work.height() - 1));
        return std::min(int(fy), std::max(0, m_work.height() - 2));
    }
    int col0(int x) const { return m_x0[size_t(x)]; }

    // Fills row (kPlanes planes of the work width) for photo row y.
    void verticalRow(int y, std::vector<float> &row) const
    {
        const double sy = double(m_work.height()) / m_photo.height();
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(m_work.height() - 1));
        const int y0 = row0(y);
        const int y1 = std::min(y0 + 1, m_work.height() - 1);
        const float wy = float(fy - y0);
        const int ww = m_work.width();
        row.resize(size_t(kPlanes * ww));
        const cv::Mat *planes[kPlanes] = {&m_model.a[0],  &m_model.a[1],  &m_model.a[2],  &m_model.b,
                                          &m_model.fg[0], &m_model.fg[1], &m_model.fg[2], &m_model.bg[0],
                                          &m_model.bg[1], &m_model.bg[2]};
        for (int k = 0; k < kPlanes; ++k) {
            const float *r0 = planes[k]->ptr<float>(y0), *r1 = planes[k]->ptr<float>(y1);
            float *out = row.data() + size_t(k * ww);
            for (int x = 0; x < ww; ++x)
                out[x] = r0[x] + wy * (r1[x] - r0[x]);
        }
    }

    // The planes at photo column x from a row made by verticalRow.
    void at(const std::vector<float> &row, int x, float out[kPlanes]) const
    {
        const int ww = m_work.width();
        const int x0 = m_x0[size_t(x)];
        const int x1 = std::min(x0 + 1, ww - 1);
        const float wx = m_wx[size_t(x)];
        for (int k = 0; k < kPlanes; ++k) {
            const float *r = row.data() + size_t(k * ww);
            out[k] = r[x0] + wx * (r[x1] - r[x0]);
        }
    }

private:
    const Model &m_model;
    QSize m_work, m_photo;
    std::vector<int> m_x0;
    std::vector<float> m_wx;
};

// Alpha of a pixel (0..1, snapped) from the sampled planes; i is blue, green, red in 0..1.
float alphaAt(const float s[Sampler::kPlanes], const float i[3])
{
    const float a = s[0] * i[0] + s[1] * i[1] + s[2] * i[2] + s[3];
    if (a <= float(kSnap))
        return 0;
    if (a >= float(1 - kSnap))
        return 1;
    return (a - float(kSnap)) / float(1 - 2 * kSnap);
}

// Runs rows of the photo in groups on the workers, checking the stop and reporting from
// 70 to 100 between groups.
bool overRows(int rows, int width, const std::function<void(int begin, int end)> &fn, const ProgressReport &progress,
              const StopCheck &stop)
{
    constexpr int kGroups = 16;
    for (int g = 0; g < kGroups; ++g) {
        if (stop && stop())
            return false;
        const int begin = int(qint64(rows) * g / kGroups), end = int(qint64(rows) * (g + 1) / kGroups);
        if (end > begin)
            imaging::forRowBands(end - begin, width, [&](int b, int e) { fn(begin + b, begin + e); });
        if (progress)
            progress(70 + 30 * (g + 1) / kGroups);
    }
    return !(stop && stop());
}

} // namespace

std::optional<int> PersonMask::topRow(int x0, int x1) const
{
    x0 = std::max(x0, 0);
    x1 = std::min(x1, alpha.width());
    std::vector<int> tops;
    for (int x = x0; x < x1; ++x) {
        for (int y = 0; y < alpha.height(); ++y) {
            if (alpha.constScanLine(y)[x] >= 128) {
                tops.push_back(y);
                break;
            }
        }
    }
    if (tops.empty())
        return std::nullopt;
    std::nth_element(tops.begin(), tops.begin() + tops.size() / 2, tops.end());
    return tops[tops.size() / 2];
}

Refusal refusalOf(const imaging::Failure &failure)
{
    if (failure.outOfMemory)
        return Refusal::OutOfMemory;
    if (failure.reason == kStopped)
        return Refusal::Stopped;
    if (failure.reason == kTooSmall)
        return Refusal::TooSmall;
    if (failure.reason == kTooLarge)
        return Refusal::TooLarge;
    if (failure.reason == kFaceAtEdge)
        return Refusal::FaceAtEdge;
    if (failure.reason.startsWith(kNoSeparation))
        return Refusal::NoSeparation;
    return Refusal::None;
}

imaging::Result<PersonMask> personMask(const QImage &photo, const Face &face, const StopCheck &stop)
{
    auto analysis = analyse(photo, face, {}, stop);
    if (!analysis)
        return analysis.failure();
    const QImage source = readable(photo);
    PersonMask mask;
    mask.alpha = QImage(photo.size(), QImage::Format_Grayscale8);
    if (source.isNull() || mask.alpha.isNull())
        return outOfMemory();
    const Sampler sampler(analysis->model, analysis->workSize, photo.size());
    const bool done = overRows(
        photo.height(), photo.width(),
        [&](int begin, int end) {
            std::vector<float> row;
            float s[Sampler::kPlanes];
            for (int y = begin; y < end; ++y) {
                bool sampled = false;
                const uchar *cell = analysis->model.cells.ptr<uchar>(sampler.row0(y));
                const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
                uchar *out = mask.alpha.scanLine(y);
                for (int x = 0; x < photo.width(); ++x) {
                    const uchar sure = cell[sampler.col0(x)];
                    if (sure) {
                        out[x] = sure == kSureFg ? 255 : 0;
                        continue;
                    }
                    if (!sampled) {
                        sampler.verticalRow(y, row);
                        sampled = true;
                    }
                    sampler.at(row, x, s);
                    const float i[3] = {qBlue(in[x]) / 255.f, qGreen(in[x]) / 255.f, qRed(in[x]) / 255.f};
                    out[x] = uchar(std::lround(alphaAt(s, i) * 255));
                }
            }
        },
        {}, stop);
    if (!done)
        return fail(kStopped);
    return mask;
}

imaging::Result<QImage> replaceBackground(const QImage &photo, const Face &face, QRgb colour,
                                          const ProgressReport &progress, const StopCheck &stop)
{
    if (progress)
        progress(0);
    auto analysis = analyse(photo, face, progress, stop);
    if (!analysis)
        return analysis.failure();
    const QImage source = readable(photo);
    // Every pixel is written below. A large result gets pixel memory, its pages brought in
    // on the workers first: left to the bands, each would wait on the kernel zeroing its
    // pages one at a time.
    QImage result = imaging::newRgb32Image(photo.width(), photo.height(), imaging::Pixels::WrittenWhole);
    if (source.isNull() || result.isNull())
        return outOfMemory();
    imaging::faultIn(result, 0, result.sizeInBytes());
    const Sampler sampler(analysis->model, analysis->workSize, photo.size());
    const float target[3] = {qBlue(colour) / 255.f, qGreen(colour) / 255.f, qRed(colour) / 255.f};
    const QRgb plain = 0xff000000u | colour;
    const bool done = overRows(
        photo.height(), photo.width(),
        [&](int begin, int end) {
            std::vector<float> row;
            float s[Sampler::kPlanes];
            for (int y = begin; y < end; ++y) {
                bool sampled = false;
                const uchar *cell = analysis->model.cells.ptr<uchar>(sampler.row0(y));
                const QRgb *in = reinterpret_cast<const QRgb *>(source.constScanLine(y));
                QRgb *out = reinterpret_cast<QRgb *>(result.scanLine(y));
                for (int x = 0; x < photo.width(); ++x) {
                    const uchar sure = cell[sampler.col0(x)];
                    if (sure) {
                        out[x] = sure == kSureFg ? 0xff000000u | in[x] : plain;
                        continue;
                    }
                    if (!sampled) {
                        sampler.verticalRow(y, row);
                        sampled = true;
                    }
                    sampler.at(row, x, s);
                    const float i[3] = {qBlue(in[x]) / 255.f, qGreen(in[x]) / 255.f, qRed(in[x]) / 255.f};
                    const float a = alphaAt(s, i);
                    if (a >= 1) {
                        out[x] = 0xff000000u | in[x];
                        continue;
                    }
                    if (a <= 0) {
                        out[x] = plain;
                        continue;
                    }
                    // Near an old background of about the new colour the pixel keeps
                    // what it has: only its background share moves to the colour.
                    float near = 0;
                    for (int c = 0; c < 3; ++c)
                        near = std::max(near, std::abs(s[7 + c] - target[c]));
                    const float w = std::min(1.f, near / float(kKeepDistance));
                    int v[3];
                    for (int c = 0; c < 3; ++c) {
                        const float fm = s[4 + c], bm = s[7 + c];
                        const float f = std::clamp(fm + a * (i[c] - a * fm - (1 - a) * bm), 0.f, 1.f);
                        const float unmixed = a * f + (1 - a) * target[c];
                        const float shifted = i[c] + (1 - a) * (target[c] - bm);
                        v[c] = std::clamp(int(std::lround((w * unmixed + (1 - w) * shifted) * 255)), 0, 255);
                    }
                    out[x] = qRgb(v[2], v[1], v[0]);
                }
            }
        },
        progress, stop);
    if (!done)
        return fail(kStopped);
    return result;
}

std::optional<QRgb> colourOf(const QString &name)
{
    if (name == QLatin1String("white"))
        return kWhite;
    if (name == QLatin1String("blue"))
        return kLightBlue;
    if (name == QLatin1String("grey") || name == QLatin1String("gray"))
        return kLightGrey;
    if (name.size() == 7 && name.startsWith(u'#')) {
        bool ok = false;
        const uint rgb = QStringView(name).mid(1).toUInt(&ok, 16);
        for (const QChar c : QStringView(name).mid(1))
            ok = ok && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
        if (ok)
            return 0xff000000u | rgb;
    }
    return std::nullopt;
}

} // namespace pictra::outline
