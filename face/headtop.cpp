#include "face/headtop.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pictra::face {

// The scan, in units of u = chinY - browY (brows to chin, about two thirds of a face):
//
// 1. Background: the mean colour of two patches beside the head, kBesideHead eye
//    distances left and right of the centre line, over the rows kPatchTop to
//    kPatchBottom u above the brows (channel by channel medians). A patch off the image
//    or not uniform (median distance from its colour above kMaxSpread) is not used; when neither is, the background is
//    the top kBandHeight u of each line itself. Colours are compared by their distance
//    in RGB (0..441); a colour is background when it lies within max(kMinDistance,
//    kSpreadFactor x the patch's spread) of one of them.
// 2. Lines: the centre line and kSideLines lines on each side of it, kLineStep eye
//    distances apart. A line's colour at a row is the mean of the pixels up to
//    kLineHalfWidth to either side.
// 3. Window: from kWindowTop u above the brows (clipped to the image) down to
//    kWindowBottom u above them. The head top of an upright face lies inside it.
// 4. On each line, climbing from the window's bottom, the head top is the top of the
//    highest run of at least kHairRun u of rows that are not background with a run of as
//    many background rows right above it: the hair's upper edge. Found in one pass down
//    from the window's top: the first such pair met. What lies above the background
//    (the white corners a turn leaves, a frame) does not count.
// 5. The head top is the median of the lines that found an edge, when at least
//    kMinLines did.
namespace {

constexpr int kSideLines = 2;
constexpr double kLineStep = 0.08;
constexpr int kLineHalfWidth = 1;
constexpr double kWindowTop = 1.3;
constexpr double kWindowBottom = 0.25;
constexpr double kBesideHead = 2.6;
constexpr double kPatchTop = 1.0;
constexpr double kPatchBottom = 0.5;
constexpr int kPatchHalfWidth = 2;
constexpr double kBandHeight = 0.08;
constexpr double kHairRun = 0.04;
constexpr double kMinDistance = 28.0;
constexpr double kSpreadFactor = 3.0;
constexpr double kMaxSpread = 20.0;
constexpr int kMinLines = 3;

// Head top above the brows, in u, when no edge is found: the face's thirds put the hair
// line half a u above the brows; skull and hair add about as much again.
constexpr double kProportionalHead = 0.85;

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

// The background as seen in the pixels of rows top .. bottom around x; nothing when
// they are not uniform.
std::optional<Reference> reference(const QImage &image, int x, int top, int bottom, int halfWidth)
{
    std::vector<Rgb> pixels;
    for (int y = top; y <= bottom; ++y)
        for (int px = x - halfWidth; px <= x + halfWidth; ++px)
            if (px >= 0 && px < image.width() && y >= 0 && y < image.height())
                pixels.push_back(pixel(image, px, y));
    if (pixels.size() < 4)
        return std::nullopt;
    // Medians, so that a strip of something else at the patch's edge does not count.
    const auto median = [](std::vector<double> values) {
        const auto middle = values.begin() + values.size() / 2;
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    };
    std::vector<double> r, g, b;
    for (const Rgb &c : pixels) {
        r.push_back(c.r);
        g.push_back(c.g);
        b.push_back(c.b);
    }
    const Rgb mean{median(r), median(g), median(b)};
    std::vector<double> distances;
    for (const Rgb &c : pixels)
        distances.push_back(distance(c, mean));
    const double spread = median(distances);
    if (spread > kMaxSpread)
        return std::nullopt;
    return Reference{mean, std::max(kMinDistance, kSpreadFactor * spread)};
}

std::optional<double> scanLine(const QImage &image, int x, int top, int bottom, int run,
                               const std::vector<Reference> &background)
{
    const auto isBackground = [&](const Rgb &c) {
        return std::any_of(background.begin(), background.end(),
                           [&](const Reference &r) { return distance(c, r.mean) <= r.limit; });
    };
    int backgroundRun = 0, hairRun = 0;
    for (int y = top; y <= bottom; ++y) {
        if (isBackground(sample(image, x, y, kLineHalfWidth))) {
            ++backgroundRun;
            hairRun = 0;
        } else if (backgroundRun >= run) {
            if (++hairRun == run)
                return double(y - run + 1);
        } else {
            backgroundRun = 0;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<double> scanHeadTop(const QImage &image, const FaceGeometry &face)
{
    const double u = face.chinY - face.browY;
    if (image.isNull() || u <= 0 || image.format() != QImage::Format_RGB32)
        return std::nullopt;
    const int top = std::max(0, int(std::floor(face.browY - kWindowTop * u)));
    const int bottom = std::min(image.height() - 1, int(std::ceil(face.browY - kWindowBottom * u)));
    const int run = std::max(2, int(std::lround(kHairRun * u)));
    if (bottom - top < 2 * run)
        return std::nullopt;

    std::vector<Reference> beside;
    const int patchTop = std::max(0, int(std::lround(face.browY - kPatchTop * u)));
    const int patchBottom = int(std::lround(face.browY - kPatchBottom * u));
    for (int side : {-1, 1}) {
        const int x = int(std::lround(face.centreX + side * kBesideHead * face.eyeDistance));
        if (x - kPatchHalfWidth < 0 || x + kPatchHalfWidth >= image.width() || patchBottom < patchTop)
            continue;
        if (auto r = reference(image, x, patchTop, patchBottom, kPatchHalfWidth))
            beside.push_back(*r);
    }

    std::vector<double> found;
    const int band = std::max(2, int(std::lround(kBandHeight * u)));
    for (int k = -kSideLines; k <= kSideLines; ++k) {
        const int x = int(std::lround(face.centreX + k * kLineStep * face.eyeDistance));
        if (x < 0 || x >= image.width())
            continue;
        std::vector<Reference> background = beside;
        if (background.empty()) {
            if (auto own = reference(image, x, top, top + band - 1, kLineHalfWidth))
                background.push_back(*own);
            else
                continue;
        }
        if (auto y = scanLine(image, x, top, bottom, run, background))
            found.push_back(*y);
    }
    if (int(found.size()) < kMinLines)
        return std::nullopt;
    std::sort(found.begin(), found.end());
    const size_t n = found.size();
    return n % 2 ? found[n / 2] : (found[n / 2 - 1] + found[n / 2]) / 2;
}

double proportionalHeadTop(const FaceGeometry &face)
{
    return face.browY - kProportionalHead * (face.chinY - face.browY);
}

} // namespace pictra::face
