#include "imaging/effects.h"

#include "imaging/files.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"
#include "imaging/progress.h"
#include "imaging/simd.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace pictra::imaging {

using detail::abortedFailure;

namespace {

using Table = std::array<quint8, 256>;

Failure noImage()
{
    return fail(QStringLiteral("画像がありません"), 1);
}

Failure tooLarge()
{
    return fail(QStringLiteral("画像が大きすぎます"), 2);
}

Failure outOfMemory()
{
    Failure f = fail(QStringLiteral("メモリが足りません"), 3);
    f.outOfMemory = true;
    return f;
}

// The source as Format_RGB32, sharing its pixels when it already is.
QImage asRgb32(const QImage &source)
{
    if (source.format() == QImage::Format_RGB32)
        return source;
    return source.convertToFormat(QImage::Format_RGB32);
}

// A new RGB32 image, or a failure for sizes beyond the photo limit or memory.
Result<QImage> allocate(qint64 width, qint64 height)
{
    if (width <= 0 || height <= 0)
        return fail(QStringLiteral("大きさが 0 です"), 4);
    if (width > kMaxPixels || height > kMaxPixels || width * height > kMaxPixels)
        return tooLarge();
    try {
        QImage image = newRgb32Image(int(width), int(height), Pixels::WrittenWhole);
        if (image.isNull())
            return outOfMemory();
        return image;
    } catch (const std::bad_alloc &) {
        return outOfMemory();
    }
}

// reuse when it is not shared and fits, else a new image.
Result<QImage> target(const QImage &source, QImage &reuse)
{
    if (!reuse.isNull() && reuse.isDetached() && reuse.size() == source.size()
        && reuse.format() == QImage::Format_RGB32)
        return std::move(reuse);
    reuse = QImage();
    return allocate(source.width(), source.height());
}

// Runs pixelsOp(in, out, width) for every row of out, in being that row of the source
// (inBits, inStride; out's own rows when the work is done in place), on the worker
// threads.
template <typename PixelsOp>
void forRows(QImage &out, const uchar *inBits, qsizetype inStride, const PixelsOp &pixelsOp)
{
    const int width = out.width(), height = out.height();
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    forRowBands(height, width, [&](int begin, int end) {
        for (int y = begin; y < end; ++y)
            pixelsOp(reinterpret_cast<const quint32 *>(inBits + y * inStride),
                     reinterpret_cast<quint32 *>(outBits + y * outStride), width);
    });
}

// Runs pixelsOp(in, out, width) for every row of original (as RGB32) into reuse or a new
// image.
template <typename PixelsOp>
Result<QImage> applyToPixels(const QImage &original, QImage reuse, const PixelsOp &pixelsOp)
{
    if (original.isNull())
        return noImage();
    const QImage source = asRgb32(original);
    if (source.isNull())
        return outOfMemory();
    Result<QImage> made = target(source, reuse);
    if (!made)
        return made;
    QImage out = std::move(made).value();
    forRows(out, source.constBits(), source.bytesPerLine(), pixelsOp);
    return out;
}

// The same on image's own pixels (see adjustBrightness).
template <typename PixelsOp>
Result<void> applyInPlace(QImage &image, const PixelsOp &pixelsOp)
{
    if (image.isNull())
        return noImage();
    QImage work;
    if (image.format() != QImage::Format_RGB32)
        work = image.convertToFormat(QImage::Format_RGB32);
    else if (!image.isDetached())
        work = image.copy();
    else
        work = std::move(image);
    if (work.isNull())
        return outOfMemory();
    // work holds its pixels alone: bits() does not copy them.
    forRows(work, work.constBits(), work.bytesPerLine(), pixelsOp);
    image = std::move(work);
    return {};
}

auto tablesOp(const Table &red, const Table &green, const Table &blue)
{
    return [&red, &green, &blue](const quint32 *in, quint32 *o, int width) {
        for (int x = 0; x < width; ++x) {
            const quint32 p = in[x];
            o[x] = 0xff000000u | quint32(red[(p >> 16) & 0xff]) << 16 | quint32(green[(p >> 8) & 0xff]) << 8
                   | blue[p & 0xff];
        }
    };
}

// Adds levels (-255..255) to each channel, clamped to 0..255, sixteen bytes at a time.
auto shiftsOp(int red, int green, int blue)
{
    // Bytes of an RGB32 pixel in memory: blue, green, red, alpha. Alpha is raised to 255.
    const auto byteOf = [](int levels) { return quint32(std::clamp(levels, 0, 255)); };
    const quint32 up = 0xff000000u | byteOf(red) << 16 | byteOf(green) << 8 | byteOf(blue);
    const quint32 down = byteOf(-red) << 16 | byteOf(-green) << 8 | byteOf(-blue);
    return [up, down](const quint32 *in, quint32 *o, int width) {
        int x = 0;
#ifdef __SSE2__
        const __m128i upV = _mm_set1_epi32(int(up)), downV = _mm_set1_epi32(int(down));
        for (; x + 4 <= width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o + x), _mm_subs_epu8(_mm_adds_epu8(v, upV), downV));
        }
#endif
        for (; x < width; ++x) {
            quint32 p = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const int v = int((in[x] >> shift) & 0xff) + int((up >> shift) & 0xff) - int((down >> shift) & 0xff);
                p |= quint32(std::clamp(v, 0, 255)) << shift;
            }
            o[x] = p;
        }
    };
}

int clampChange(int change)
{
    return std::clamp(change, -100, 100);
}

// Levels added for a change (see effects.h), halves to even.
int levelsFor(int change)
{
    return int(std::nearbyint(double(clampChange(change) * 255) / 200.0));
}

// Monotone piecewise cubic (Fritsch–Carlson) through points with strictly rising x.
// Each piece stays between its two end values; outside the first and last point the
// curve keeps their values.
class MonotoneCurve
{
public:
    MonotoneCurve(std::vector<double> x, std::vector<double> y)
        : m_x(std::move(x))
        , m_y(std::move(y))
    {
        const size_t n = m_x.size();
        m_d.assign(n, 0.0);
        std::vector<double> h(n - 1), delta(n - 1);
        for (size_t k = 0; k + 1 < n; ++k) {
            h[k] = m_x[k + 1] - m_x[k];
            delta[k] = (m_y[k + 1] - m_y[k]) / h[k];
        }
        if (n == 2) {
            m_d[0] = m_d[1] = delta[0];
            return;
        }
        for (size_t k = 1; k + 1 < n; ++k) {
            if (delta[k - 1] * delta[k] <= 0.0)
                continue; // a local extreme or a flat piece: level tangent
            const double w1 = 2.0 * h[k] + h[k - 1];
            const double w2 = h[k] + 2.0 * h[k - 1];
            m_d[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
        }
        m_d[0] = endSlope(h[0], h[1], delta[0], delta[1]);
        m_d[n - 1] = endSlope(h[n - 2], h[n - 3], delta[n - 2], delta[n - 3]);
    }

    double operator()(double x) const
    {
        if (x <= m_x.front())
            return m_y.front();
        if (x >= m_x.back())
            return m_y.back();
        const size_t k = size_t(std::upper_bound(m_x.begin(), m_x.end(), x) - m_x.begin()) - 1;
        const double h = m_x[k + 1] - m_x[k];
        const double t = (x - m_x[k]) / h;
        const double t2 = t * t, t3 = t2 * t;
        return (2 * t3 - 3 * t2 + 1) * m_y[k] + (t3 - 2 * t2 + t) * h * m_d[k] + (-2 * t3 + 3 * t2) * m_y[k + 1]
               + (t3 - t2) * h * m_d[k + 1];
    }

private:
    // Three-point end slope, kept to the sign of the end piece and within three times
    // its slope so that the end piece stays monotone.
    static double endSlope(double h0, double h1, double d0, double d1)
    {
        double d = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
        if (d * d0 <= 0.0)
            return 0.0;
        if (d0 * d1 < 0.0 && std::abs(d) > std::abs(3.0 * d0))
            d = 3.0 * d0;
        return d;
    }

    std::vector<double> m_x, m_y, m_d;
};

inline quint32 lerp(quint32 a, quint32 b, quint32 w)
{
    // w in 0..256 weights b; red/blue and alpha/green lanes of 16 bits each.
    const quint32 iw = 256 - w;
    const quint32 rb = (((a & 0xff00ffu) * iw + (b & 0xff00ffu) * w + 0x800080u) >> 8) & 0xff00ffu;
    const quint32 ag = ((((a >> 8) & 0xff00ffu) * iw + ((b >> 8) & 0xff00ffu) * w + 0x800080u) >> 8) & 0xff00ffu;
    return rb | (ag << 8);
}

// Bilinear mix of the 2 x 2 pixels at r0[0..1] (upper) and r1[0..1] (lower), weights
// 0..255 for the right and the lower pixels; the same numbers as lerp(lerp(), lerp()).
inline quint32 bilinear(const quint32 *r0, const quint32 *r1, quint32 wx, quint32 wy)
{
#ifdef __SSE2__
    // Channels as 16-bit lanes: the left pixel in lanes 0..3, the right one in 4..7.
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i full = _mm_set1_epi16(256);
    const __m128i weights = _mm_cvtsi32_si128(int(wx | wy << 16));
    const __m128i right = _mm_shuffle_epi32(_mm_shufflelo_epi16(weights, 0x00), 0);
    const __m128i down = _mm_shuffle_epi32(_mm_shufflelo_epi16(weights, 0x55), 0);
    const __m128i across = _mm_unpacklo_epi64(_mm_sub_epi16(full, right), right);
    const __m128i upper =
        _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r0)), zero), across);
    const __m128i lower =
        _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(r1)), zero), across);
    const __m128i top = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(upper, _mm_srli_si128(upper, 8)), half), 8);
    const __m128i bottom = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(lower, _mm_srli_si128(lower, 8)), half), 8);
    const __m128i mixed = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(top, _mm_sub_epi16(full, down)), _mm_mullo_epi16(bottom, down)),
                      half),
        8);
    return quint32(_mm_cvtsi128_si32(_mm_packus_epi16(mixed, zero)));
#else
    return lerp(lerp(r0[0], r0[1], wx), lerp(r1[0], r1[1], wx), wy);
#endif
}

// Whether a turn's stop has been asked; an empty check never stops.
bool stopAsked(const std::function<bool()> &stopped)
{
    return stopped && stopped();
}

// Quarter turns: whole-pixel moves, in tiles so that reads and writes stay in cache.
// False when stopped: out is then partly written.
bool quarterTurn(const QImage &source, QImage &out, int quarters, const std::function<bool()> &stopped)
{
    const int w = source.width(), h = source.height();
    const int ow = out.width(), oh = out.height();
    const uchar *inBits = source.constBits();
    const qsizetype inStride = source.bytesPerLine();
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    auto pixel = [&](int x, int y) { return reinterpret_cast<const quint32 *>(inBits + y * inStride)[x]; };
    constexpr int kTile = 64;
    std::atomic<bool> stop = false;
    forRowBands(oh, ow, [&](int begin, int end) {
        for (int v0 = begin; v0 < end; v0 += kTile) {
            if (stop.load(std::memory_order_relaxed) || stopAsked(stopped)) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            const int v1 = std::min(end, v0 + kTile);
            for (int u0 = 0; u0 < ow; u0 += kTile) {
                const int u1 = std::min(ow, u0 + kTile);
                for (int v = v0; v < v1; ++v) {
                    auto *o = reinterpret_cast<quint32 *>(outBits + v * outStride);
                    for (int u = u0; u < u1; ++u) {
                        switch (quarters) {
                        case 1: // counter-clockwise: top-right corner to top-left
                            o[u] = pixel(w - 1 - v, u);
                            break;
                        case 2:
                            o[u] = pixel(w - 1 - u, h - 1 - v);
                            break;
                        default: // clockwise: top-left corner to top-right
                            o[u] = pixel(v, h - 1 - u);
                            break;
                        }
                    }
                }
            }
        }
    });
    return !stop.load(std::memory_order_relaxed);
}

#ifdef PICTRA_HAVE_AVX2_PATHS

// a + (b - a) * w, w in 16-bit lanes as weight << 7.
__attribute__((target("avx2"))) inline __m256i lerpAvx2(__m256i a, __m256i b, __m256i w)
{
    return _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), w));
}

// Two neighbouring pixels at at.
inline __m128i pixelPair(const uchar *at)
{
    return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at));
}

// Bilinear samples of a turn four at a time, the same numbers as bilinear(): every
// lerp a + (b - a) * w / 256 rounded as (a * (256 - w) + b * w + 128) >> 8, which is
// a + mulhrs(b - a, w << 7). The sample at (fx, fy) must lie wholly on the photo;
// returns how many samples were written (a multiple of four), stopping before a group
// whose last sample does not, and advances fx and fy past them. Samples between two
// on the photo are on it too (the photo is convex, the samples on a line).
__attribute__((target("avx2"))) int turnInsideAvx2(const uchar *bits, qsizetype stride, quint64 xLimit, quint64 yLimit,
                                                   quint32 *o, int count, qint64 &fx, qint64 &fy, qint64 stepX,
                                                   qint64 stepY)
{
    const __m256i zero = _mm256_setzero_si256();
    // Bits 24..31 of each sample's 32.32 position, as the weight in four 16-bit lanes.
    const __m256i weightBytes =
        _mm256_setr_epi8(3, -128, 3, -128, 3, -128, 3, -128, 11, -128, 11, -128, 11, -128, 11, -128, 3, -128, 3, -128,
                         3, -128, 3, -128, 11, -128, 11, -128, 11, -128, 11, -128);
    qint64 x = fx, y = fy;
    __m256i fxs = _mm256_setr_epi64x(x, x + stepX, x + 2 * stepX, x + 3 * stepX);
    __m256i fys = _mm256_setr_epi64x(y, y + stepY, y + 2 * stepY, y + 3 * stepY);
    const __m256i stepXs = _mm256_set1_epi64x(4 * stepX), stepYs = _mm256_set1_epi64x(4 * stepY);
    int u = 0;
    for (; u + 4 <= count; u += 4) {
        const qint64 lastX = (x + 3 * stepX) >> 32, lastY = (y + 3 * stepY) >> 32;
        if (quint64(lastX) >= xLimit || quint64(lastY) >= yLimit)
            break;
        const uchar *p[4];
        for (int k = 0; k < 4; ++k)
            p[k] = bits + ((y + k * stepY) >> 32) * stride + ((x + k * stepX) >> 32) * 4;
        // Each sample's upper and lower pixel pairs.
        const __m256i top = _mm256_set_m128i(_mm_unpacklo_epi64(pixelPair(p[2]), pixelPair(p[3])),
                                             _mm_unpacklo_epi64(pixelPair(p[0]), pixelPair(p[1])));
        const __m256i bottom = _mm256_set_m128i(_mm_unpacklo_epi64(pixelPair(p[2] + stride), pixelPair(p[3] + stride)),
                                                _mm_unpacklo_epi64(pixelPair(p[0] + stride), pixelPair(p[1] + stride)));
        // Left pixels of two samples then their right pixels, per 128-bit lane.
        const __m256i topLR = _mm256_shuffle_epi32(top, 0xd8);
        const __m256i bottomLR = _mm256_shuffle_epi32(bottom, 0xd8);
        const __m256i wx = _mm256_slli_epi16(_mm256_shuffle_epi8(fxs, weightBytes), 7);
        const __m256i wy = _mm256_slli_epi16(_mm256_shuffle_epi8(fys, weightBytes), 7);
        const __m256i upper = lerpAvx2(_mm256_unpacklo_epi8(topLR, zero), _mm256_unpackhi_epi8(topLR, zero), wx);
        const __m256i lower = lerpAvx2(_mm256_unpacklo_epi8(bottomLR, zero), _mm256_unpackhi_epi8(bottomLR, zero), wx);
        const __m256i packed = _mm256_packus_epi16(lerpAvx2(upper, lower, wy), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o + u),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
        x += 4 * stepX;
        y += 4 * stepY;
        fxs = _mm256_add_epi64(fxs, stepXs);
        fys = _mm256_add_epi64(fys, stepYs);
    }
    fx = x;
    fy = y;
    return u;
}
#endif

// One result row of a turn: sample positions in 32.32 fixed point, starting at (fx, fy)
// and stepping by (stepX, stepY) per pixel.
struct TurnRow
{
    const uchar *bits;
    qsizetype stride;
    qint64 w, h;
    quint32 fill;

    quint32 at(qint64 x, qint64 y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return fill;
        return reinterpret_cast<const quint32 *>(bits + y * stride)[x];
    }

    // Bilinear sample where some of the four pixels may lie outside: they count as fill,
    // so the photo's edge blends into the fill over one pixel.
    quint32 edge(qint64 fx, qint64 fy) const
    {
        const qint64 x0 = fx >> 32, y0 = fy >> 32;
        if (x0 < -1 || y0 < -1 || x0 >= w || y0 >= h)
            return fill;
        const quint32 wx = quint32((fx >> 24) & 0xff), wy = quint32((fy >> 24) & 0xff);
        return lerp(lerp(at(x0, y0), at(x0 + 1, y0), wx), lerp(at(x0, y0 + 1), at(x0 + 1, y0 + 1), wx), wy);
    }

    bool inside(qint64 fx, qint64 fy) const
    {
        return quint64(fx >> 32) < quint64(w - 1) && quint64(fy >> 32) < quint64(h - 1);
    }

    void run(quint32 *o, int count, qint64 fx, qint64 fy, qint64 stepX, qint64 stepY) const
    {
        int u = 0;
        for (; u < count && !inside(fx, fy); ++u, fx += stepX, fy += stepY)
            o[u] = edge(fx, fy);
        // The samples that lie wholly on the photo form one run along the row.
        const uchar *const b = bits;
        const qsizetype s = stride;
        const quint64 xLimit = quint64(w - 1), yLimit = quint64(h - 1);
#ifdef PICTRA_HAVE_AVX2_PATHS
        if (u < count && detail::useAvx2())
            u += turnInsideAvx2(b, s, xLimit, yLimit, o + u, count - u, fx, fy, stepX, stepY);
#endif
        for (; u < count; ++u, fx += stepX, fy += stepY) {
            const qint64 x0 = fx >> 32, y0 = fy >> 32;
            if (quint64(x0) >= xLimit || quint64(y0) >= yLimit)
                break;
            const auto *r0 = reinterpret_cast<const quint32 *>(b + y0 * s) + x0;
            const auto *r1 = reinterpret_cast<const quint32 *>(b + (y0 + 1) * s) + x0;
            const quint32 wx = quint32((fx >> 24) & 0xff), wy = quint32((fy >> 24) & 0xff);
            o[u] = bilinear(r0, r1, wx, wy);
        }
        for (; u < count; ++u, fx += stepX, fy += stepY)
            o[u] = edge(fx, fy);
    }
};

// Result rows of a turn that consumes its photo: as the bands of result rows finish,
// the photo rows that no result row still to come reads are given back to the system,
// so that the photo shrinks while the result grows. Bands are taken in order, so the
// finished ones form a growing run from the top with a few beside it.
class PassedRows
{
public:
    // Row y of the photo is read by result pixel (u, v) when y is floor(sy) or the row
    // after it, sy = y0 + u * perU + v * perV.
    PassedRows(const QImage &source, const QImage &result, int resultRows, int resultWidth, double y0, double perU,
               double perV, int ahead, int bandRows)
        : m_source(source)
        , m_result(result)
        , m_rows(resultRows)
        , m_width(resultWidth)
        , m_y0(y0)
        , m_perU(perU)
        , m_perV(perV)
        , m_endOf(size_t(resultRows) + 1, -1)
        , m_releasedBottom(source.height())
        , m_step(std::max<qsizetype>(1, (qsizetype(2) << 20) / source.bytesPerLine()))
    {
        // The frontier that passes the photo's first huge page, in whole bands; bands start
        // at most ahead rows past it.
        const qsizetype pageRows = (kHugePage + source.bytesPerLine() - 1) / source.bytesPerLine();
        int v0 = 0;
        while (v0 < m_rows && firstRowRead(v0) < pageRows)
            v0 += bandRows;
        const qsizetype written = qsizetype(std::min(m_rows, v0 + ahead + bandRows)) * result.bytesPerLine();
        m_movedTo = std::min(result.sizeInBytes(), (written + kHugePage - 1) / kHugePage * kHugePage);
        // A release moves at most every page of the photo.
        m_moves.reserve(size_t(source.sizeInBytes() / kHugePage) + 1);
    }

    // The result bytes before it are written before any photo page can move there: they
    // take fresh pages.
    qsizetype movesFrom() const { return m_movedTo; }

    // Waits until the band from row begin lies at most ahead rows past the frontier, or
    // more where there is room (see startLimit): a band that runs far ahead (its
    // neighbour's thread was put aside) holds result rows while the photo rows behind the
    // frontier cannot go yet. The band at the frontier waits only for photo pages being
    // moved onto its rows, so every band gets its turn.
    // It also returns once the turn is stopped (see stop()).
    void waitToStart(int begin, int end, int ahead)
    {
        std::unique_lock lock(m_mutex);
        m_moved.wait(lock, [&] { return m_stopped || (begin <= startLimit(ahead) && !onMoveTarget(begin, end)); });
        m_startedEnd = std::max(m_startedEnd, end);
    }

    // The turn is stopped: the bands it skips never finish, so the frontier moves no
    // more, and no band waits for it.
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_moved.notify_all();
    }

    // Whether any photo row has gone (given back or moved to the result). After the
    // turn has ended.
    bool photoTouched() const
    {
        std::lock_guard lock(m_mutex);
        return m_touched;
    }

    void finished(int begin, int end)
    {
        std::unique_lock lock(m_mutex);
        m_endOf[size_t(begin)] = end;
        const int before = m_frontier;
        while (m_frontier < m_rows && m_endOf[size_t(m_frontier)] > m_frontier)
            m_frontier = m_endOf[size_t(m_frontier)];
        if (m_frontier != before)
            m_moved.notify_all();
        // One thread at a time gives the passed pages back, outside the lock: the others
        // keep finishing bands and moving the frontier meanwhile (a move takes the
        // process's memory-map lock), and it takes up the frontier they left when done.
        if (m_releasing)
            return;
        m_releasing = true;
        while (!m_stopped && m_frontier < m_rows) { // once stopped the photo is kept as it is
            m_plannedAt = m_frontier;
            const Release work = planRelease();
            if (work.before < 0 && work.from < 0 && m_moves.empty())
                break;
            lock.unlock();
            bool touched = false;
            for (const auto &[from, to] : m_moves)
                touched = movePages(m_source, from, m_result, to, kHugePage) || touched;
            if (work.before >= 0)
                touched = releaseRowsBefore(m_source, work.before) || touched;
            if (work.from >= 0)
                touched = releaseRowsFrom(m_source, work.from) || touched;
            lock.lock();
            m_touched = touched || m_touched;
            m_moves.clear();
            m_targetBegin = m_targetEnd = 0;
            if (work.before >= 0)
                m_goneBefore = work.before;
            m_moved.notify_all(); // for bands held back by a move or by the rows not gone yet
        }
        m_releasing = false;
    }

private:
    static constexpr qsizetype kHugePage = qsizetype(2) << 20;

    // The first row past which no band may start: rows past the frontier that bands may
    // write while the result's rows up to there and the photo's rows from the frontier's
    // first on stay within the turned photo and ahead rows of it: early in the turn, while
    // the result is small, up to four times ahead; never fewer than ahead. While pages are
    // being given back, the frontier they were planned at holds, with the rows from the
    // last ones gone on. Under the lock.
    int startLimit(int ahead) const
    {
        const int frontier = m_releasing ? m_plannedAt : m_frontier;
        if (frontier >= m_rows)
            return frontier + ahead;
        const qsizetype outStride = m_result.bytesPerLine();
        const int heldFrom = m_releasing ? m_goneBefore : firstRowRead(frontier);
        const qsizetype held = qsizetype(m_source.height() - heldFrom) * m_source.bytesPerLine();
        const qsizetype room = (qsizetype(m_rows) + ahead) * outStride - held;
        return frontier + int(std::clamp<qsizetype>(room / outStride - frontier, ahead, qsizetype(4) * ahead));
    }

    // The photo rows read by result rows v.. lie in [firstRowRead(v), endOfRowsRead(v)):
    // sy is linear, its extremes lie at the corners; a row of margin each side covers the
    // fixed-point rounding.
    std::pair<double, double> extremes(int v) const
    {
        const double v0 = v, v1 = m_rows - 1, u1 = m_width - 1;
        const double corners[4] = {m_y0 + v0 * m_perV, m_y0 + u1 * m_perU + v0 * m_perV, m_y0 + v1 * m_perV,
                                   m_y0 + u1 * m_perU + v1 * m_perV};
        return {*std::min_element(std::begin(corners), std::end(corners)),
                *std::max_element(std::begin(corners), std::end(corners))};
    }
    int firstRowRead(int v) const
    {
        return int(std::clamp(std::floor(extremes(v).first) - 1, 0.0, double(m_source.height())));
    }
    int endOfRowsRead(int v) const
    {
        return int(std::clamp(std::floor(extremes(v).second) + 3, 0.0, double(m_source.height())));
    }

    // Photo rows before before (from from on) to give back, -1 for none; the moves are
    // in m_moves.
    struct Release
    {
        int before = -1;
        int from = -1;
    };

    // What the frontier now lets go, booked as gone. Under the lock.
    Release planRelease()
    {
        Release work;
        const int first = firstRowRead(m_frontier);
        const int last = endOfRowsRead(m_frontier);
        // Each huge page of the photo goes as soon as the frontier has passed it.
        if (qsizetype(first) * m_source.bytesPerLine() / kHugePage > m_releasedTop) {
            planMoves(first);
            work.before = first;
            m_releasedTop = qsizetype(first) * m_source.bytesPerLine() / kHugePage;
        }
        if (last <= m_releasedBottom - m_step) {
            work.from = last;
            m_releasedBottom = last;
        }
        return work;
    }

    // The photo's huge pages wholly before row first move to the result past every row a
    // started band writes, in order, while there is room: those result rows then need no
    // fresh pages (a fresh page is zeroed at its first write). No band starts on the
    // result rows they move to until they are there. Under the lock.
    void planMoves(int first)
    {
        const qsizetype passed = qsizetype(first) * m_source.bytesPerLine() / kHugePage * kHugePage;
        for (; m_movedFrom + kHugePage <= passed; m_movedFrom += kHugePage) {
            if (!m_moving)
                continue;
            const qsizetype started = qsizetype(m_startedEnd) * m_result.bytesPerLine();
            m_movedTo = std::max(m_movedTo, (started + kHugePage - 1) / kHugePage * kHugePage);
            if (m_movedTo + kHugePage > m_result.sizeInBytes()) {
                m_moving = false; // the result's last pages are all taken
                continue;
            }
            if (m_moves.empty())
                m_targetBegin = m_movedTo;
            m_moves.emplace_back(m_movedFrom, m_movedTo);
            m_movedTo += kHugePage;
            m_targetEnd = m_movedTo;
        }
    }

    // Whether result rows [begin, end) lie where pages are being moved to. Under the lock.
    bool onMoveTarget(int begin, int end) const
    {
        const qsizetype stride = m_result.bytesPerLine();
        return m_targetEnd > m_targetBegin && qsizetype(end) * stride > m_targetBegin
               && qsizetype(begin) * stride < m_targetEnd;
    }

    const QImage &m_source;
    const QImage &m_result;
    const int m_rows, m_width;
    const double m_y0, m_perU, m_perV;
    mutable std::mutex m_mutex;
    std::condition_variable m_moved; // the frontier moved, or the turn stopped
    std::vector<int> m_endOf; // of each finished band, by its first row; -1 elsewhere
    int m_frontier = 0; // result rows before it are all written
    qsizetype m_releasedTop = 0; // huge pages of the photo before the frontier's rows
    int m_releasedBottom;
    const qsizetype m_step; // photo rows in a huge page: releases come no closer
    int m_startedEnd = 0; // rows before it may be written by a started band
    qsizetype m_movedFrom = 0; // photo bytes before it are moved or given back
    qsizetype m_movedTo = 0; // result bytes before it are not taken by a move
    bool m_moving = true;
    std::vector<std::pair<qsizetype, qsizetype>> m_moves; // photo to result offsets, planned
    qsizetype m_targetBegin = 0, m_targetEnd = 0; // result bytes the planned moves land on
    bool m_releasing = false; // a thread is giving pages back
    int m_goneBefore = 0; // photo rows before it are given back or moved
    int m_plannedAt = 0; // the frontier the pages being given back were planned at
    bool m_stopped = false; // no band starts, no photo row goes
    bool m_touched = false; // a photo row has gone
};

// Result rows a band of a turn: small enough that the bands, taken in order, move down
// the result together (see PassedRows), and that the rows of those in flight, written
// while the photo rows they read must stay, weigh little at the turn's end.
constexpr int kTurnBandRows = 16;

// How a turn into a given result ended.
enum class TurnEnd { Done, Stopped, StoppedPhotoGone };

// Turns source into out. consume: source is the photo's only holder and goes after the
// turn; the rows behind the turn are given back on the way (PassedRows). A stopped turn
// leaves out partly written, and source whole unless StoppedPhotoGone.
TurnEnd turn(const QImage &source, QImage &out, double degrees, quint32 fill, bool consume,
             const std::function<bool()> &stopped)
{
    const int w = source.width(), h = source.height();
    const int ow = out.width(), oh = out.height();
    const double radians = degrees * M_PI / 180.0;
    const double c = std::cos(radians), s = std::sin(radians);
    // Steps along a result row are (c, s) photo pixels.
    constexpr double kOne = 4294967296.0;
    const qint64 stepX = std::llround(c * kOne);
    const qint64 stepY = std::llround(s * kOne);
    const TurnRow row{source.constBits(), source.bytesPerLine(), w, h, fill};
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    // Pieces of kPiece result pixels over a few rows at a time read one compact patch of
    // the photo, which stays in cache.
    constexpr int kPiece = 64;
    constexpr int kRows = 32;
    // Rows a band may start past the frontier (see PassedRows): two bands a thread and one
    // more. The result rows written ahead of the frontier add to the peak while the photo
    // rows behind it cannot go yet: at 24 MP on 15 workers this room costs 2-5 MB more
    // than one band a thread (peak 1.94-1.97x the photo against 1.92x) and spares the
    // first turn most of its waits at the frontier (fresh-process medians 6.1-7.6 against
    // 7.5-9.7 ms); three bands a thread gained no more.
    const int ahead = (2 * workerThreads() + 1) * kTurnBandRows;
    // sy below, for result pixel (u, v), is y0 + u * s + v * c.
    std::optional<PassedRows> passed;
    try {
        if (consume)
            passed.emplace(source, out, oh, ow, h / 2.0 + (0.5 - ow / 2.0) * s + (0.5 - oh / 2.0) * c - 0.5, s, c,
                           ahead, kTurnBandRows);
    } catch (const std::bad_alloc &) {
        // The turn runs as it would with a shared photo.
    }
    if (stopAsked(stopped))
        return TurnEnd::Stopped;
    // The result's fresh pages come in first, but not those a photo page will move to.
    faultIn(out, 0, passed ? passed->movesFrom() : out.sizeInBytes());
    const int bands = std::max(1, (oh + kTurnBandRows - 1) / kTurnBandRows);
    // Seen by every band once one has seen the stop.
    std::atomic<bool> stop = false;
    const auto stopNow = [&] {
        if (stop.load(std::memory_order_relaxed))
            return true;
        if (!stopAsked(stopped))
            return false;
        stop.store(true, std::memory_order_relaxed);
        if (passed)
            passed->stop();
        return true;
    };
    forRowBands(
        oh, ow,
        [&, row](int begin, int end) {
            if (stopNow())
                return;
            if (passed) {
                passed->waitToStart(begin, end, ahead);
                if (stopNow())
                    return;
            }
            for (int v0 = begin; v0 < end; v0 += kRows) {
                const int v1 = std::min(end, v0 + kRows);
                for (int u0 = 0; u0 < ow; u0 += kPiece) {
                    const int count = std::min(kPiece, ow - u0);
                    for (int v = v0; v < v1; ++v) {
                        // Centre of result pixel (u0, v) relative to the result's centre, turned
                        // back onto the photo; pixel i of the photo has its centre at i + 0.5.
                        const double du = u0 + 0.5 - ow / 2.0;
                        const double dv = v + 0.5 - oh / 2.0;
                        const double sx = w / 2.0 + du * c - dv * s - 0.5;
                        const double sy = h / 2.0 + du * s + dv * c - 0.5;
                        row.run(reinterpret_cast<quint32 *>(outBits + v * outStride) + u0, count,
                                std::llround(sx * kOne), std::llround(sy * kOne), stepX, stepY);
                    }
                }
            }
            if (passed)
                passed->finished(begin, end);
        },
        1 << 16, bands);
    if (!stop.load(std::memory_order_relaxed))
        return TurnEnd::Done;
    return passed && passed->photoTouched() ? TurnEnd::StoppedPhotoGone : TurnEnd::Stopped;
}

// The table of a tone curve through the points (see toneCurve in effects.h).
Result<Table> curveTable(const std::array<int, 5> &xs, const std::array<int, 5> &ys)
{
    std::array<int, 5> order{0, 1, 2, 3, 4};
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return xs[a] < xs[b]; });
    std::vector<double> x, y;
    for (int i : order) {
        if (!x.empty() && x.back() == xs[i])
            continue; // the first point given at an x is kept
        x.push_back(xs[i]);
        y.push_back(ys[i]);
    }
    if (x.size() < 2)
        return fail(QStringLiteral("トーンカーブの点が足りません"), 5);
    const MonotoneCurve curve(std::move(x), std::move(y));
    Table t{};
    for (int v = 0; v < 256; ++v)
        t[v] = quint8(std::clamp(std::nearbyint(curve(v)), 0.0, 255.0));
    return t;
}

} // namespace

namespace {

int normalAngle(int hundredthsOfDegree)
{
    return ((hundredthsOfDegree % 36000) + 36000) % 36000;
}

// The result of turning source by angle (0..35999, not a multiple of 9000), unwritten.
Result<QImage> turnTarget(const QImage &source, int angle)
{
    const qint64 w = source.width(), h = source.height();
    const double radians = angle / 100.0 * M_PI / 180.0;
    const double c = std::abs(std::cos(radians)), s = std::abs(std::sin(radians));
    // The smallest whole size that holds the turned photo; less than 1/100 pixel over a
    // whole number is taken as rounding error.
    const auto side = [](double exact) { return std::max<qint64>(1, qint64(std::ceil(exact - 0.01))); };
    const double exactWidth = w * c + h * s, exactHeight = w * s + h * c;
    if (exactWidth > double(kMaxPixels) || exactHeight > double(kMaxPixels))
        return tooLarge();
    return allocate(side(exactWidth), side(exactHeight));
}

} // namespace

Result<QImage> rotate(const QImage &original, int hundredthsOfDegree, QRgb fill, const std::function<bool()> &stopped)
{
    if (original.isNull())
        return noImage();
    const QImage source = asRgb32(original);
    if (source.isNull())
        return outOfMemory();
    const int angle = normalAngle(hundredthsOfDegree);
    const qint64 w = source.width(), h = source.height();
    if (stopAsked(stopped))
        return abortedFailure();
    if (angle == 0)
        return copy(source);
    if (angle % 9000 == 0) {
        const int quarters = angle / 9000;
        Result<QImage> out = quarters == 2 ? allocate(w, h) : allocate(h, w);
        if (!out)
            return out;
        if (!quarterTurn(source, *out, quarters, stopped))
            return abortedFailure();
        return out;
    }
    Result<QImage> out = turnTarget(source, angle);
    if (!out)
        return out;
    if (turn(source, *out, angle / 100.0, fill | 0xff000000u, false, stopped) != TurnEnd::Done)
        return abortedFailure();
    return out;
}

Result<void> rotateInPlace(QImage &image, int hundredthsOfDegree, QRgb fill, const std::function<bool()> &stopped)
{
    if (image.isNull())
        return noImage();
    const int angle = normalAngle(hundredthsOfDegree);
    if (angle % 9000 == 0) {
        // No turn: the pixels stay as they are.
        if (angle == 0 && image.format() == QImage::Format_RGB32)
            return {};
        // Quarter turns read every row of the photo from the first result row on.
        Result<QImage> out = angle == 0 ? copy(image) : rotate(image, hundredthsOfDegree, fill, stopped);
        if (!out)
            return out.failure();
        image = std::move(out).value();
        return {};
    }
    QImage source = asRgb32(image);
    if (source.isNull())
        return outOfMemory();
    Result<QImage> out = turnTarget(source, angle);
    if (!out)
        return out.failure();
    if (stopAsked(stopped))
        return abortedFailure();
    // From here only a stop fails: source may hold the photo alone and give its rows back.
    image = QImage();
    switch (turn(source, *out, angle / 100.0, fill | 0xff000000u, true, stopped)) {
    case TurnEnd::Done:
        image = std::move(out).value();
        // The photo's mapping would be kept for an image of its size, with the pages the
        // turn could not give back; the next large image is of the turned size.
        source = QImage();
        releaseKeptMemory();
        return {};
    case TurnEnd::Stopped:
        image = std::move(source);
        return abortedFailure();
    case TurnEnd::StoppedPhotoGone:
        break;
    }
    return abortedFailure();
}

Result<QImage> brightness(const QImage &source, int change, QImage reuse)
{
    const int levels = levelsFor(change);
    return applyToPixels(source, std::move(reuse), shiftsOp(levels, levels, levels));
}

Result<QImage> colourBalance(const QImage &source, int red, int green, int blue, QImage reuse)
{
    return applyToPixels(source, std::move(reuse), shiftsOp(levelsFor(red), levelsFor(green), levelsFor(blue)));
}

Result<void> adjustBrightness(QImage &image, int change)
{
    const int levels = levelsFor(change);
    return applyInPlace(image, shiftsOp(levels, levels, levels));
}

Result<void> adjustColourBalance(QImage &image, int red, int green, int blue)
{
    return applyInPlace(image, shiftsOp(levelsFor(red), levelsFor(green), levelsFor(blue)));
}

Result<QImage> toneCurve(const QImage &source, const std::array<int, 5> &xs, const std::array<int, 5> &ys, QImage reuse)
{
    if (source.isNull())
        return noImage();
    const Result<Table> t = curveTable(xs, ys);
    if (!t)
        return t.failure();
    return applyToPixels(source, std::move(reuse), tablesOp(*t, *t, *t));
}

Result<void> adjustToneCurve(QImage &image, const std::array<int, 5> &xs, const std::array<int, 5> &ys)
{
    if (image.isNull())
        return noImage();
    const Result<Table> t = curveTable(xs, ys);
    if (!t)
        return t.failure();
    return applyInPlace(image, tablesOp(*t, *t, *t));
}

Result<PolygonCut> PolygonCut::plan(const QImage &original, const std::array<int, 4> &xs, const std::array<int, 4> &ys,
                                    QRgb fill)
{
    if (original.isNull())
        return noImage();
    PolygonCut cut;
    cut.m_left = *std::min_element(xs.begin(), xs.end());
    const qint64 right = *std::max_element(xs.begin(), xs.end());
    cut.m_top = *std::min_element(ys.begin(), ys.end());
    const qint64 bottom = *std::max_element(ys.begin(), ys.end());
    if (right == cut.m_left || bottom == cut.m_top)
        return fail(QStringLiteral("切り抜く範囲がありません"), 6);
    cut.m_width = right - cut.m_left;
    cut.m_height = bottom - cut.m_top;
    if (cut.m_width > kMaxPixels || cut.m_height > kMaxPixels || cut.m_width * cut.m_height > kMaxPixels)
        return tooLarge();
    cut.m_source = asRgb32(original);
    if (cut.m_source.isNull())
        return outOfMemory();
    // The part of the rectangle that lies on the photo, in photo pixels.
    cut.m_x0 = std::clamp<qint64>(cut.m_left, 0, cut.m_source.width());
    cut.m_x1 = std::clamp<qint64>(right, 0, cut.m_source.width());
    cut.m_y0 = std::clamp<qint64>(cut.m_top, 0, cut.m_source.height());
    cut.m_y1 = std::clamp<qint64>(bottom, 0, cut.m_source.height());
    cut.m_fill = fill | 0xff000000u;
    return cut;
}

void PolygonCut::rows(int begin, int end, uchar *out, qsizetype stride) const
{
    const uchar *inBits = m_source.constBits();
    const qsizetype inStride = m_source.bytesPerLine();
    const int width = int(m_width);
    for (int v = begin; v < end; ++v) {
        auto *o = reinterpret_cast<quint32 *>(out + (v - begin) * stride);
        const qint64 y = m_top + v;
        if (y < m_y0 || y >= m_y1 || m_x0 >= m_x1) {
            std::fill(o, o + width, m_fill);
            continue;
        }
        const qint64 lead = m_x0 - m_left;
        const qint64 run = m_x1 - m_x0;
        std::fill(o, o + lead, m_fill);
        std::memcpy(o + lead, inBits + y * inStride + m_x0 * 4, size_t(run) * 4);
        std::fill(o + lead + run, o + width, m_fill);
    }
}

QImage PolygonCut::inPhoto(int begin, int end) const
{
    if (begin < 0 || end > m_height || begin >= end || m_x0 != m_left || m_x1 - m_x0 != m_width || m_top + begin < m_y0
        || m_top + end > m_y1)
        return {};
    const qsizetype stride = m_source.bytesPerLine();
    return QImage(m_source.constBits() + (m_top + begin) * stride + m_left * 4, int(m_width), end - begin, stride,
                  QImage::Format_RGB32);
}

Result<QImage> cutPolygon(const QImage &original, const std::array<int, 4> &xs, const std::array<int, 4> &ys, QRgb fill)
{
    Result<PolygonCut> cut = PolygonCut::plan(original, xs, ys, fill);
    if (!cut)
        return cut.failure();
    Result<QImage> made = allocate(cut->size().width(), cut->size().height());
    if (!made)
        return made;
    QImage out = std::move(made).value();
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    forRowBands(out.height(), out.width(),
                [&](int begin, int end) { cut->rows(begin, end, outBits + begin * outStride, outStride); });
    return out;
}

Result<QImage> cutRect(const QImage &source, int left, int top, int right, int bottom)
{
    if (source.isNull())
        return noImage();
    // Either corner may come first; the part on the photo is kept.
    const int x0 = std::clamp(std::min(left, right), 0, source.width());
    const int x1 = std::clamp(std::max(left, right), 0, source.width());
    const int y0 = std::clamp(std::min(top, bottom), 0, source.height());
    const int y1 = std::clamp(std::max(top, bottom), 0, source.height());
    if (x0 == x1 || y0 == y1)
        return fail(QStringLiteral("切り抜く範囲が画像の外です"), 6);
    return cutPolygon(source, {x0, x1, x1, x0}, {y0, y0, y1, y1});
}

Result<QImage> copy(const QImage &original)
{
    if (original.isNull())
        return noImage();
    const QImage source = asRgb32(original);
    if (source.isNull())
        return outOfMemory();
    Result<QImage> made = allocate(source.width(), source.height());
    if (!made)
        return made;
    QImage out = std::move(made).value();
    const uchar *inBits = source.constBits();
    uchar *outBits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    const qsizetype inStride = source.bytesPerLine();
    const size_t rowBytes = size_t(source.width()) * 4;
    forRowBands(out.height(), out.width(), [&](int begin, int end) {
        for (int y = begin; y < end; ++y)
            std::memcpy(outBits + y * stride, inBits + y * inStride, rowBytes);
    });
    return out;
}

} // namespace pictra::imaging
