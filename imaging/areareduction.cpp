/*
 * Shrinks 32-bit images by area averaging: each result pixel is the mean of the source pixels it
 * covers, weighted by the covered area, in exact integer arithmetic. The constructor works out
 * once which source columns and rows each result pixel touches and with what weights. A Row then
 * builds one result row at a time: add() or addAll() sums the source rows down the columns, and
 * finish() sums those across, divides, and readies the Row for the next one. reduce() and
 * reduceRows() run this over bands of result rows, each band with its own Row. The SSE2 and AVX2
 * paths give the same sums as the plain loops, which also take the bytes left over.
 */
#include "imaging/areareduction.h"

#include "imaging/parallel.h"
#include "imaging/simd.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#ifdef PICTRA_HAVE_AVX2_PATHS
#include <immintrin.h>
#endif

namespace pictra::imaging::detail {

namespace {

// acc[i] += bytes[i] for n bytes.
void addBytes(quint32 *acc, const uchar *bytes, qsizetype n)
{
    qsizetype i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // Interleaving with zero widens the bytes to 16 bits, and once more below to 32, so
        // sixteen bytes update four registers of four sums.
        const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
        auto *a = reinterpret_cast<__m128i *>(acc + i);
        _mm_storeu_si128(a, _mm_add_epi32(_mm_loadu_si128(a), _mm_unpacklo_epi16(lo, zero)));
        _mm_storeu_si128(a + 1, _mm_add_epi32(_mm_loadu_si128(a + 1), _mm_unpackhi_epi16(lo, zero)));
        _mm_storeu_si128(a + 2, _mm_add_epi32(_mm_loadu_si128(a + 2), _mm_unpacklo_epi16(hi, zero)));
        _mm_storeu_si128(a + 3, _mm_add_epi32(_mm_loadu_si128(a + 3), _mm_unpackhi_epi16(hi, zero)));
    }
#endif
    for (; i < n; ++i)
        acc[i] += bytes[i];
}

#ifdef PICTRA_HAVE_AVX2_PATHS
// The 16-bit sums thirty-two bytes at a time; returns how many bytes it added.
__attribute__((target("avx2"))) qsizetype addBytesAvx2(quint16 *acc, const uchar *bytes, qsizetype n)
{
    qsizetype i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i + 16));
        auto *a = reinterpret_cast<__m256i *>(acc + i);
        // The widening load keeps the bytes in order across both 128-bit halves, so the sums land
        // at their own indices without a permutation.
        _mm256_storeu_si256(a, _mm256_add_epi16(_mm256_loadu_si256(a), _mm256_cvtepu8_epi16(lo)));
        _mm256_storeu_si256(a + 1, _mm256_add_epi16(_mm256_loadu_si256(a + 1), _mm256_cvtepu8_epi16(hi)));
    }
    return i;
}

// The weighted sums (weight below 2^15) sixteen bytes at a time; returns how many
// bytes it added. Each 32-bit lane holds a byte and a zero as 16-bit halves, so one
// multiply-add of (weight, 0) gives byte * weight.
__attribute__((target("avx2"))) qsizetype addWeightedBytesAvx2(quint32 *acc, const uchar *bytes, qsizetype n,
                                                               quint32 weight)
{
    // The multiply-add reads signed 16-bit halves: a weight from 2^15 up would count as negative,
    // while below that the upper half of each lane stays zero.
    const __m256i w = _mm256_set1_epi32(int(weight));
    qsizetype i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        auto *a = reinterpret_cast<__m256i *>(acc + i);
        const __m256i lo = _mm256_madd_epi16(_mm256_cvtepu8_epi32(v), w);
        const __m256i hi = _mm256_madd_epi16(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)), w);
        _mm256_storeu_si256(a, _mm256_add_epi32(_mm256_loadu_si256(a), lo));
        _mm256_storeu_si256(a + 1, _mm256_add_epi32(_mm256_loadu_si256(a + 1), hi));
    }
    return i;
}

// The column sums of one result row from all its source rows, sixteen bytes at a time:
// columns[i] = whole * (sum of byte i over the whole rows) + sum over the partial rows
// of weight * byte i. The whole rows' sums stay in registers (16 bits: at most 257 of
// them); returns how many bytes it summed.
__attribute__((target("avx2"))) qsizetype columnSumsAvx2(quint32 *columns, const uchar *const *whole, int wholeCount,
                                                         quint32 wholeWeight, const uchar *const *part,
                                                         const quint32 *partWeights, int partCount, qsizetype n)
{
    const __m256i w = _mm256_set1_epi32(int(wholeWeight));
    qsizetype i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i sum = _mm256_setzero_si256();
        for (int k = 0; k < wholeCount; ++k)
            sum = _mm256_add_epi16(
                sum, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(whole[k] + i))));
        // The sums are widened as unsigned, since a sum such as 65535 would turn negative
        // otherwise. The multiplication keeps the low 32 bits, which is enough because a complete
        // column sum stays below 2^32.
        __m256i lo = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum)), w);
        __m256i hi = _mm256_mullo_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1)), w);
        for (int k = 0; k < partCount; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(part[k] + i));
            const __m256i pw = _mm256_set1_epi32(int(partWeights[k]));
            lo = _mm256_add_epi32(lo, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(v), pw));
            hi = _mm256_add_epi32(hi, _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)), pw));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(columns + i), lo);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(columns + i + 8), hi);
    }
    return i;
}
#endif

// acc[i] += bytes[i] for n bytes, 16-bit sums.
void addBytes(quint16 *acc, const uchar *bytes, qsizetype n)
{
    qsizetype i = 0;
#ifdef PICTRA_HAVE_AVX2_PATHS
    // The AVX2 loop stops at a multiple of 32; the SSE2 loop goes on from there with a remaining
    // block of 16, and the plain loop takes the rest.
    if (useAvx2())
        i = addBytesAvx2(acc, bytes, n);
#endif
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        auto *a = reinterpret_cast<__m128i *>(acc + i);
        _mm_storeu_si128(a, _mm_add_epi16(_mm_loadu_si128(a), _mm_unpacklo_epi8(v, zero)));
        _mm_storeu_si128(a + 1, _mm_add_epi16(_mm_loadu_si128(a + 1), _mm_unpackhi_epi8(v, zero)));
    }
#endif
    for (; i < n; ++i)
        acc[i] = quint16(acc[i] + bytes[i]);
}

// acc[i] += bytes[i] * weight for n bytes.
void addWeightedBytes(quint32 *acc, const uchar *bytes, qsizetype n, quint32 weight)
{
    qsizetype i = 0;
#ifdef PICTRA_HAVE_AVX2_PATHS
    // The weight picks the path: below 2^15 AVX2 may start, below 2^16 SSE2 takes over, and larger
    // weights go through the plain loop alone.
    if (weight < 0x8000u && useAvx2())
        i = addWeightedBytesAvx2(acc, bytes, n, weight);
#endif
#ifdef __SSE2__
    if (weight < 0x10000u) {
        // 8 x 16 bit products fit 24 bits: low and high halves, interleaved to 32 bits.
        const __m128i zero = _mm_setzero_si128();
        // The cast keeps the bit pattern, and the high-half multiplication below is the unsigned
        // one, so weights from 0x8000 to 0xffff work here.
        const __m128i w = _mm_set1_epi16(short(weight));
        const auto add = [](__m128i *a, __m128i x, __m128i wv) {
            // For byte 255 and weight 1000 the product 255000 splits into high 3 and low 58392 (3
            // * 65536 + 58392); interleaving low before high joins them to one 32-bit number.
            const __m128i low = _mm_mullo_epi16(x, wv), high = _mm_mulhi_epu16(x, wv);
            _mm_storeu_si128(a, _mm_add_epi32(_mm_loadu_si128(a), _mm_unpacklo_epi16(low, high)));
            _mm_storeu_si128(a + 1, _mm_add_epi32(_mm_loadu_si128(a + 1), _mm_unpackhi_epi16(low, high)));
        };
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
            auto *a = reinterpret_cast<__m128i *>(acc + i);
            add(a, _mm_unpacklo_epi8(v, zero), w);
            add(a + 2, _mm_unpackhi_epi8(v, zero), w);
        }
    }
#endif
    for (; i < n; ++i)
        acc[i] += bytes[i] * weight;
}

} // namespace

// Both sides of to must be positive, as spans() divides by them. The tables are only read after
// this, so the Rows of different bands can share them.
AreaReduction::AreaReduction(QSize from, QSize to)
    : m_from(from)
    , m_to(to)
{
    spans(from.width(), to.width(), m_cols, m_colWeights);
    spans(from.height(), to.height(), m_rows, m_rowWeights);
}

bool AreaReduction::serves(QSize from, QSize to)
{
    if (from.isEmpty() || to.isEmpty() || from == to)
        return false;
    // One shrinking side is enough: 100 x 100 to 50 x 200 passes this test, and the growing side
    // then simply has spans of one or two source rows.
    if (to.width() >= from.width() && to.height() >= from.height())
        return false;
    return from.width() < kMaxSide && from.height() < kMaxSide && to.width() < kMaxSide && to.height() < kMaxSide;
}

// Lengths are counted in units of 1/to of a source pixel, so source pixel i covers i * to to (i +
// 1) * to and result pixel j covers j * from to (j + 1) * from. From 5 to 2, the first result
// pixel takes pixels 0, 1, 2 with weights 2, 2, 1 and the second takes 2, 3, 4 with 1, 2, 2. The
// weights of each span add up to from.
void AreaReduction::spans(int from, int to, std::vector<Span> &list, std::vector<quint32> &weights)
{
    list.resize(size_t(to));
    weights.clear();
    for (int j = 0; j < to; ++j) {
        // The products are formed in 64 bits because j * from can pass the range of int.
        const qint64 a = qint64(j) * from, b = qint64(j + 1) * from;
        const int first = int(a / to);
        // This is b / to rounded up, less one: the last pixel that still overlaps. A span ending
        // exactly on a pixel border thus gets no extra pixel of weight 0.
        const int last = int((b + to - 1) / to) - 1;
        list[size_t(j)] = {first, last - first + 1, int(weights.size())};
        for (int i = first; i <= last; ++i)
            weights.push_back(quint32(std::min(b, qint64(i + 1) * to) - std::max(a, qint64(i) * to)));
    }
}

AreaReduction::Row::Row(const AreaReduction &reduction)
    : m_reduction(reduction)
    , m_part(size_t(reduction.m_from.width()) * 4)
{
    // Whole rows per result row are at most ceil(sh / dh); their byte sums fit 16 bits
    // up to 257 of them.
    const qint64 sh = reduction.m_from.height(), dh = reduction.m_to.height();
    // Going from 1000 rows to 100, a sum is at most 10 * 255 = 2550 and 16 bits do, which puts
    // twice as many sums in a register. Only one of the two buffers is allocated, and the code
    // elsewhere tells the mode by m_narrow being empty or not.
    if ((sh + dh - 1) / dh * 255 <= 0xffff)
        m_narrow.resize(m_part.size());
    else
        m_whole.resize(m_part.size());
}

// Adds one source row to result row r; y must lie within that row's span, since the weight is
// looked up by its distance from the span's start. Rows may come in any order, but all of them
// must be in before finish().
void AreaReduction::Row::add(int r, int y, const quint32 *pixels)
{
    const Span &span = m_reduction.m_rows[size_t(r)];
    const quint32 weight = m_reduction.m_rowWeights[size_t(span.weights + (y - span.first))];
    const auto *bytes = reinterpret_cast<const uchar *>(pixels);
    const qsizetype n = qsizetype(m_part.size());
    // A row covered whole weighs to().height(); its sum is multiplied once in finish().
    if (weight == quint32(m_reduction.m_to.height())) {
        if (!m_narrow.empty())
            addBytes(m_narrow.data(), bytes, n);
        else
            addBytes(m_whole.data(), bytes, n);
    } else {
        // Only the first and last rows of a span can be covered in part, so this slower path runs
        // at most twice for a result row.
        addWeightedBytes(m_part.data(), bytes, n, weight);
    }
}

// Takes all the source rows of result row r at once, rows[k] being source row span.first + k. The
// AVX2 path overwrites m_columns instead of accumulating, so it must not be mixed with add() for
// the same result row.
void AreaReduction::Row::addAll(int r, const quint32 *const *rows)
{
    const Span &span = m_reduction.m_rows[size_t(r)];
    const quint32 *weights = m_reduction.m_rowWeights.data() + span.weights;
    const quint32 wholeWeight = quint32(m_reduction.m_to.height());
#ifdef PICTRA_HAVE_AVX2_PATHS
    // Whole rows in 16 bits and partial weights times a byte in 32 bits.
    if (useAvx2() && !m_narrow.empty() && span.count <= 257) {
        // The arrays hold 257 entries to match the span limit tested above, so neither list can
        // overflow however the rows divide.
        const uchar *whole[257];
        const uchar *part[257];
        quint32 partWeights[257];
        int wholeCount = 0, partCount = 0;
        for (int k = 0; k < span.count; ++k) {
            const auto *bytes = reinterpret_cast<const uchar *>(rows[k]);
            if (weights[k] == wholeWeight) {
                whole[wholeCount++] = bytes;
            } else {
                partWeights[partCount] = weights[k];
                part[partCount++] = bytes;
            }
        }
        const qsizetype n = qsizetype(m_part.size());
        // Allocated on first use and never cleared, because every element is written anew for each
        // result row.
        if (m_columns.empty())
            m_columns.resize(size_t(n));
        quint32 *columns = m_columns.data();
        qsizetype i = columnSumsAvx2(columns, whole, wholeCount, wholeWeight, part, partWeights, partCount, n);
        // The bytes after the last full block of sixteen get the same sum: whole rows added first
        // and multiplied once, then the partial rows.
        for (; i < n; ++i) {
            quint32 sum = 0;
            for (int k = 0; k < wholeCount; ++k)
                sum += whole[k][i];
            sum *= wholeWeight;
            for (int k = 0; k < partCount; ++k)
                sum += part[k][i] * partWeights[k];
            columns[i] = sum;
        }
        // Tells finish() to read m_columns and leave the accumulating buffers alone, which this
        // path has not touched.
        m_columnsReady = true;
        return;
    }
#endif
    for (int k = 0; k < span.count; ++k)
        add(r, span.first + k, rows[k]);
}

void AreaReduction::Row::finish(quint32 *out)
{
    // Column sums into m_part, below 255 * sh < 2^32; the whole-row sums are cleared.
    const quint32 wholeWeight = quint32(m_reduction.m_to.height());
    // m_part already holds the partial rows' weighted sums; the whole rows' are added on top
    // unless m_columns has the complete sums.
    quint32 *col = m_part.data();
    const size_t n = m_part.size();
    if (m_columnsReady) {
        col = m_columns.data();
    } else if (!m_narrow.empty()) {
        for (size_t i = 0; i < n; ++i)
            col[i] += quint32(m_narrow[i]) * wholeWeight;
        std::fill(m_narrow.begin(), m_narrow.end(), quint16(0));
    } else {
        for (size_t i = 0; i < n; ++i)
            col[i] += m_whole[i] * wholeWeight;
        std::fill(m_whole.begin(), m_whole.end(), 0u);
    }

    // All weights of one result pixel: sw * sh in units of 1/dw by 1/dh.
    const quint64 all = quint64(m_reduction.m_from.width()) * quint64(m_reduction.m_from.height());
    const int dw = m_reduction.m_to.width();
    for (int j = 0; j < dw; ++j) {
        const Span &span = m_reduction.m_cols[size_t(j)];
        const quint32 *weights = m_reduction.m_colWeights.data() + span.weights;
        // Four sums stand side by side for each source pixel, one per byte, hence the factor 4.
        const quint32 *c = col + size_t(span.first) * 4;
        quint64 sum[4];
#ifdef __SSE2__
        // 64-bit lanes: bytes 0 and 2 in even, 1 and 3 in odd.
        __m128i even = _mm_setzero_si128(), odd = _mm_setzero_si128();
        for (int i = 0; i < span.count; ++i, c += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c));
            const __m128i w = _mm_set1_epi32(int(weights[i]));
            // The multiplication uses only the even 32-bit lanes and gives 64-bit products; the
            // shift in the next step brings the odd lanes into their place.
            even = _mm_add_epi64(even, _mm_mul_epu32(v, w));
            odd = _mm_add_epi64(odd, _mm_mul_epu32(_mm_srli_epi64(v, 32), w));
        }
        quint64 e[2], o[2];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(e), even);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), odd);
        // Puts the bytes back in memory order, as each register held every other one.
        sum[0] = e[0];
        sum[1] = o[0];
        sum[2] = e[1];
        sum[3] = o[1];
#else
        sum[0] = sum[1] = sum[2] = sum[3] = 0;
        for (int i = 0; i < span.count; ++i, c += 4)
            for (int k = 0; k < 4; ++k)
                sum[k] += quint64(c[k]) * weights[i];
#endif
        uchar bytes[4];
        // Adding half the divisor rounds to the nearest: with all = 20, a sum of 50 gives 60 / 20
        // = 3. A sum is at most 255 * all, so the result fits a byte.
        for (int k = 0; k < 4; ++k)
            bytes[k] = uchar((sum[k] + all / 2) / all);
        quint32 pixel;
        // Copying the bytes as they lie keeps each channel where the source had it, whatever the
        // machine's byte order. The top byte is then forced to opaque, so the source's fourth byte
        // has no effect.
        std::memcpy(&pixel, bytes, 4);
        out[j] = 0xff000000u | pixel;
    }
    // add() accumulates, so its weighted sums must be zero again before the next result row; after
    // addAll()'s AVX2 path they still are, and only the flag is reset.
    if (m_columnsReady)
        m_columnsReady = false;
    else
        std::fill(m_part.begin(), m_part.end(), 0u);
}

// source must have the size given as from and 32 bits a pixel, as its rows are read raw. A null
// image comes back when the result cannot be allocated.
QImage AreaReduction::reduce(const QImage &source) const
{
    QImage out(m_to, QImage::Format_RGB32);
    if (out.isNull())
        return {};
    const uchar *inBits = source.constBits();
    const qsizetype inStride = source.bytesPerLine();
    // The writable pointer is fetched once before the bands start, because bits() may detach the
    // image. Each band then writes only its own rows.
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    const int dh = m_to.height();
    forRowBands(
        dh, qint64(m_from.width()) * m_from.height() / dh,
        [&](int begin, int end) {
            Row row(*this);
            std::vector<const quint32 *> rows;
            for (int r = begin; r < end; ++r) {
                rows.clear();
                for (int y = firstRow(r); y < endRow(r); ++y)
                    rows.push_back(reinterpret_cast<const quint32 *>(inBits + y * inStride));
                row.addAll(r, rows.data());
                row.finish(reinterpret_cast<quint32 *>(outBits + r * outStride));
            }
        },
        1 << 15);
    return out;
}

// Like reduce(), for rows that are fetched or decoded on demand, so the whole source need not be
// in memory. A source row on the border of two result rows is requested for both, so the callback
// must be able to deliver a row again.
QImage AreaReduction::reduceRows(const RowSource &source) const
{
    QImage out(m_to, QImage::Format_RGB32);
    if (out.isNull())
        return {};
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    const int dh = m_to.height();
    // Spans differ in height by rounding; a strip for the tallest serves every result row without
    // growing.
    int tallest = 1;
    for (const Span &span : m_rows)
        tallest = std::max(tallest, span.count);
    const qsizetype stride = qsizetype(m_from.width()) * 4;
    forRowBands(
        dh, qint64(m_from.width()) * m_from.height() / dh,
        [&](int begin, int end) {
            Row row(*this);
            // The source rows of one result row.
            std::vector<quint32> strip(size_t(tallest) * size_t(m_from.width()));
            std::vector<const quint32 *> rows;
            for (int r = begin; r < end; ++r) {
                const int first = firstRow(r), last = endRow(r);
                // The rows go into the strip without gaps, from first up to but not including
                // last, overwriting those of the previous result row.
                source(first, last, reinterpret_cast<uchar *>(strip.data()), stride);
                rows.clear();
                for (int y = first; y < last; ++y)
                    rows.push_back(strip.data() + size_t(y - first) * size_t(m_from.width()));
                row.addAll(r, rows.data());
                row.finish(reinterpret_cast<quint32 *>(outBits + r * outStride));
            }
        },
        1 << 15);
    return out;
}

// Gives an RGB32 image of exactly the size asked for, without keeping the aspect ratio; a null
// image or an empty size gives a null image.
QImage reduceForDisplay(const QImage &original, QSize size)
{
    if (original.isNull() || size.isEmpty())
        return {};
    const QImage source =
        original.format() == QImage::Format_RGB32 ? original : original.convertToFormat(QImage::Format_RGB32);
    if (source.isNull())
        return {};
    // Checked before serves(), which refuses equal sizes too and would send the image through a
    // needless scaling.
    if (source.size() == size)
        return source;
    // Qt's smooth scaling takes what the area reduction does not: enlargements and sides of
    // kMaxSide or more. Its result may be in another format, so it is converted back.
    if (!AreaReduction::serves(source.size(), size))
        return source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGB32);
    return AreaReduction(source.size(), size).reduce(source);
}

} // namespace pictra::imaging::detail
