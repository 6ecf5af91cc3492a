#include "face/headtop.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pictra::face {

// The scan, in units of u = chinY - browY (brows to chin, about two thirds of a face):
//
// 1. Background: the photo's top kTopBand u of rows across its whole width, its left
//    and right kEdgeBand of columns above the brows, and the places kBesideHead eye
//    distances beside the head kBesideHeight u above the brows where they lie in the
//    photo, in patches kPatchSize u square, leaving out the head's columns (kHeadHalfWidth eye distances either side of
//    the centre line). A patch is used when it is uniform (the median distance from its median colour below kMaxSpread
//    x the photo's contrast) and its colour is not the head's: the forehead's, or what lies kHairLine and kHairLine +
//    kHairStep u above the brows, on the centre line and kHairAcross eye distances beside it (mostly hair). Colours are
//    compared by their distance in RGB (0..441); a colour is background when it lies within max(kMinDistance x
//    contrast, kSpreadFactor x the patch's spread) of one of them, the contrast being the grey levels' 5..95 % spread.
// 2. Lines: the centre line and kSideLines lines on each side of it, kLineStep eye
//    distances apart, across the forehead between the brows' middles (the nine lines
//    took over the five of 0.16 eye distances either side: light strands of hair or a
//    parting that stop two lines deep in the hair no longer set the median; on the 47
//    hand-marked rows of the landmark test a second face above the head went from 8 %
//    to 2.4 %, a head cut by the photo's top from 9.9 % to 0.7 %, no row left 5 %).
//    A line's colour at a row is the mean of the pixels up to kLineHalfWidth to either
//    side.
// 3. On each line, climbing from kWindowBottom u above the brows to kWindowTop u above
//    them (clipped to the photo), the head top is the row above the first run of at
//    least kHairRun u rows that are not background, where a run of kBackgroundRun u
//    background rows begins (or at least two that reach the photo's top, or the chin of
//    another face standing right above this one: FaceGeometry::ceiling). What lies above
//    that (a second face, blinds, a frame) does not count.
// 4. The head top is the median of the lines that found an edge, when at least
//    kMinLines did.
namespace {

constexpr int kSideLines = 4;
constexpr double kLineStep = 0.08;
constexpr int kLineHalfWidth = 1;
constexpr double kWindowTop = 1.4;
constexpr double kWindowBottom = 0.3;
constexpr double kTopBand = 0.12;
constexpr double kBesideHead = 2.6;
constexpr double kBesideHeight = 0.75;
constexpr double kHairLine = 0.45;
constexpr double kHairStep = 0.12;
constexpr double kHairAcross = 0.3;
constexpr double kEdgeBand = 0.06; // of the photo's width
constexpr double kPatchSize = 0.06;
constexpr double kHeadHalfWidth = 1.25;
constexpr double kHairRun = 0.04;
constexpr double kBackgroundRun = 0.08;
constexpr double kMinDistance = 0.075; // of the contrast in RGB units
constexpr double kSpreadFactor = 3.0;
constexpr double kMaxSpread = 0.08; // of the contrast in RGB units
constexpr double kGreyToRgb = 1.7320508075688772; // a grey step in RGB distance

struct Rgb
{
    double r = 0, g = 0, b = 0;
};

struct Reference
{
    Rgb mean;
    double limit = 0;
};

double distance(const Rgb &a, const Rgb &b)
{
    return std::sqrt((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b));
}

// Pixels of a turned copy that the photo does not cover are not opaque.
bool outside(const QImage &image, int x, int y)
{
    return qAlpha(reinterpret_cast<const QRgb *>(image.constScanLine(y))[x]) != 255;
}

Rgb pixel(const QImage &image, int x, int y)
{
    const QRgb c = reinterpret_cast<const QRgb *>(image.constScanLine(y))[x];
    return {double(qRed(c)), double(qGreen(c)), double(qBlue(c))};
}

// Mean of columns x - halfWidth .. x + halfWidth (clipped) at row y.
Rgb sample(const QImage &image, int x, int y, int halfWidth)
{
    Rgb sum;
    int n = 0;
    for (int px = std::max(0, x - halfWidth); px <= std::min(image.width() - 1, x + halfWidth); ++px) {
        const Rgb c = pixel(image, px, y);
        sum.r += c.r;
        sum.g += c.g;
        sum.b += c.b;
        ++n;
    }
    return {sum.r / n, sum.g / n, sum.b / n};
}

double median(std::vector<double> values)
{
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The colour of the pixels of rect (clipped) and its spread; nothing when too few.
struct Patch
{
    Rgb colour;
    double spread = 0;
};
std::optional<Patch> patch(const QImage &image, int left, int top, int right, int bottom)
{
    left = std::max(0, left);
    top = std::max(0, top);
    right = std::min(image.width() - 1, right);
    bottom = std::min(image.height() - 1, bottom);
    std::vector<Rgb> pixels;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            if (outside(image, x, y))
                return std::nullopt;
            pixels.push_back(pixel(image, x, y));
        }
    if (pixels.size() < 4)
        return std::nullopt;
    // Medians, so that a strip of something else at the patch's edge does not count.
    std::vector<double> r, g, b;
    for (const Rgb &c : pixels) {
        r.push_back(c.r);
        g.push_back(c.g);
        b.push_back(c.b);
    }
    const Rgb colour{median(r), median(g), median(b)};
    std::vector<double> distances;
    for (const Rgb &c : pixels)
        distances.push_back(distance(c, colour));
    return Patch{colour, median(distances)};
}

// hardTop: the window's top row is the photo's or lies under another face, so that a
// background run reaching it ends the head.
std::optional<double> scanLine(const QImage &image, int x, int top, int bottom, int run, int clear,
                               const std::vector<Reference> &background, bool hardTop)
{
    const auto isBackground = [&](int y) {
        const Rgb c = sample(image, x, y, kLineHalfWidth);
        return std::any_of(background.begin(), background.end(),
                           [&](const Reference &r) { return distance(c, r.mean) <= r.limit; });
    };
    int hair = 0; // rows of the head met so far
    int backgroundRun = 0;
    for (int y = bottom; y >= top; --y) {
        if (outside(image, std::clamp(x - kLineHalfWidth, 0, image.width() - 1), y)
            || outside(image, std::clamp(x + kLineHalfWidth, 0, image.width() - 1), y)) {
            // The photo's edge, as its top row is.
            if (hair >= run && backgroundRun >= 2)
                return double(y + 1 + backgroundRun);
            return std::nullopt;
        }
        if (!isBackground(y)) {
            if (backgroundRun > 0 && hair < run)
                hair = 0; // a short head run under background is not the head yet
            ++hair;
            backgroundRun = 0;
            continue;
        }
        if (hair < run) {
            hair = 0;
            continue;
        }
        ++backgroundRun;
        if (backgroundRun >= clear || (y == top && hardTop && backgroundRun >= 2))
            return double(y + backgroundRun);
    }
    return std::nullopt;
}

} // namespace

double contrastOf(const QImage &image)
{
    if (image.isNull())
        return 0;
    std::array<int, 256> histogram{};
    const int step = std::max(1, int(std::sqrt(double(image.width()) * image.height() / 40000.0)));
    int n = 0;
    for (int y = 0; y < image.height(); y += step) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += step) {
            if (qAlpha(row[x]) != 255)
                continue;
            ++histogram[size_t(qGray(row[x]))];
            ++n;
        }
    }
    const auto level = [&](double part) {
        int seen = 0;
        for (int v = 0; v < 256; ++v)
            if ((seen += histogram[size_t(v)]) >= part * n)
                return v;
        return 255;
    };
    return level(0.95) - level(0.05);
}

std::vector<double> scanHeadTopLines(const QImage &image, const FaceGeometry &face)
{
    const double u = face.chinY - face.browY;
    if (image.isNull() || u <= 0
        || (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied))
        return {};
    int top = std::max(0, int(std::floor(face.browY - kWindowTop * u)));
    bool hardTop = top == 0;
    if (face.ceiling && *face.ceiling + 1 > top) {
        top = int(std::floor(*face.ceiling)) + 1;
        hardTop = true;
    }
    const int bottom = std::min(image.height() - 1, int(std::ceil(face.browY - kWindowBottom * u)));
    const int run = std::max(2, int(std::lround(kHairRun * u)));
    const int clear = std::max(2, int(std::lround(kBackgroundRun * u)));
    if (bottom - top < run)
        return {};

    // The photo's contrast in RGB units, with a floor so that a flat photo still has one.
    const double contrast = std::max(40.0, contrastOf(image)) * kGreyToRgb;
    const int side = std::max(3, int(std::lround(kPatchSize * u)));
    const double headLeft = face.centreX - kHeadHalfWidth * face.eyeDistance;
    const double headRight = face.centreX + kHeadHalfWidth * face.eyeDistance;
    // The head's own colours: the forehead where the climb starts, and what lies at the
    // usual hair line above it.
    std::vector<Patch> head;
    for (double above : {kWindowBottom, kHairLine, kHairLine + kHairStep})
        for (double across : {-kHairAcross, 0.0, kHairAcross}) {
            const int y = int(std::lround(face.browY - above * u));
            const int x = int(std::lround(face.centreX + across * face.eyeDistance));
            if (auto p = patch(image, x - side / 2, y - side / 2, x + side / 2, y + side / 2))
                head.push_back(*p);
        }

    std::vector<Reference> background;
    const auto consider = [&](int left, int patchTop) {
        if (left + side <= headLeft || left >= headRight || patchTop + side <= top) {
            const auto p = patch(image, left, patchTop, left + side - 1, patchTop + side - 1);
            if (!p || p->spread > kMaxSpread * contrast)
                return;
            const double limit = std::max(kMinDistance * contrast, kSpreadFactor * p->spread);
            if (std::any_of(head.begin(), head.end(),
                            [&](const Patch &h) { return distance(h.colour, p->colour) <= limit; }))
                return;
            background.push_back({p->colour, limit});
        }
    };
    // The top rows across the whole width.
    const int band = std::max(side, int(std::lround(kTopBand * u)));
    for (int y = 0; y + side <= band; y += side)
        for (int x = 0; x + side <= image.width(); x += side)
            consider(x, y);
    // Beside the head, where a portrait leaves room.
    for (int sideOf : {-1, 1}) {
        const int x = int(std::lround(face.centreX + sideOf * kBesideHead * face.eyeDistance));
        const int y = int(std::lround(face.browY - kBesideHeight * u));
        if (x - side / 2 >= 0 && x + side / 2 < image.width() && y - side / 2 >= 0)
            consider(x - side / 2, y - side / 2);
    }
    // The side edges down to the brows.
    const int edge = std::max(side, int(std::lround(kEdgeBand * image.width())));
    for (int y = band; y + side <= int(face.browY); y += side)
        for (int x : {0, image.width() - edge})
            for (int px = x; px + side <= x + edge; px += side)
                consider(px, y);
    if (background.empty())
        return {};

    std::vector<double> found;
    for (int k = -kSideLines; k <= kSideLines; ++k) {
        const int x = int(std::lround(face.centreX + k * kLineStep * face.eyeDistance));
        if (x < 0 || x >= image.width())
            continue;
        if (auto y = scanLine(image, x, top, bottom, run, clear, background, hardTop))
            found.push_back(*y);
    }
    return found;
}

std::optional<double> medianOf(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::optional<double> scanHeadTop(const QImage &image, const FaceGeometry &face)
{
    const std::vector<double> lines = scanHeadTopLines(image, face);
    if (int(lines.size()) < kMinLines)
        return std::nullopt;
    return medianOf(lines);
}

double proportionalHeadTop(const FaceGeometry &face)
{
    return face.browY - kProportionalHead * (face.chinY - face.browY);
}

} // namespace pictra::face
