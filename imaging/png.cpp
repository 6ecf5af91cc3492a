/*
 * Decodes a PNG through libpng into an opaque sRGB image, with transparent pixels blended over
 * white. The header step gathers the size and the colour chunks, from which one plan for
 * converting colours is chosen; the row step then feeds each unpacked row to a converter that
 * follows that plan. One reader object, shared by the libpng callbacks, holds the input position
 * and the last error text. Because libpng reports errors by a long jump, the buffers and the
 * converter belong to the outer function, and the two functions that can be jumped into hold plain
 * values.
 */
#include "imaging/png.h"

#include <QColorSpace>
#include <QColorTransform>
#include <QRgba64>

#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <png.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace pictra::imaging::detail {

namespace {

// x, y of the white point and of the red, green and blue primaries.
struct Chromaticities
{
    double wx, wy, rx, ry, gx, gy, bx, by;
};

// The target of every conversion, and the assumed source when a file names no primaries.
constexpr Chromaticities kSrgbPrimaries{0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
constexpr Chromaticities kDisplayP3{0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
// Has the same primaries as kDisplayP3 but another white point, so the adaptation step does real
// work for it.
constexpr Chromaticities kDciP3{0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
constexpr Chromaticities kBt2020{0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046};

using Matrix = std::array<std::array<double, 3>, 3>;

// The product applies b first and then a, so chains are read from right to left. The zero start
// matters, as the loop adds to each cell.
Matrix multiply(const Matrix &a, const Matrix &b)
{
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                m[i][j] += a[i][k] * b[k][j];
    return m;
}

std::array<double, 3> mulVec(const Matrix &m, const std::array<double, 3> &v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// False when m is singular.
bool invert(const Matrix &m, Matrix &out)
{
    // Expansion along the first row. The nine entries below are the transposed cofactors divided
    // by it.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
                       - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
                       + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // Returns before out is touched, so a caller keeps its old matrix on failure.
    if (!std::isfinite(det) || std::abs(det) < 1e-12)
        return false;
    out[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    out[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    out[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return true;
}

// Needs y above zero. For 0.3127, 0.3290 it gives about 0.9505, 1, 1.0891.
std::array<double, 3> whiteXyz(double x, double y)
{
    return {x / y, 1.0, (1.0 - x - y) / y};
}

// Linear RGB to XYZ, white at Y = 1.
bool rgbToXyz(const Chromaticities &c, Matrix &out)
{
    // Each y is a divisor below, and a file's own chunk can hold zero or negative values.
    if (c.wy <= 0 || c.ry <= 0 || c.gy <= 0 || c.by <= 0)
        return false;
    // Each column is one primary scaled to Y = 1, so the relative strengths of the three are still
    // open.
    const Matrix primaries{{{c.rx / c.ry, c.gx / c.gy, c.bx / c.by},
                            {1.0, 1.0, 1.0},
                            {(1 - c.rx - c.ry) / c.ry, (1 - c.gx - c.gy) / c.gy, (1 - c.bx - c.by) / c.by}}};
    Matrix inverse;
    if (!invert(primaries, inverse))
        return false;
    // Solves for the strengths that make R = G = B = 1 land exactly on the white point, then
    // scales each column by its own.
    const std::array<double, 3> scale = mulVec(inverse, whiteXyz(c.wx, c.wy));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out[i][j] = primaries[i][j] * scale[j];
    return true;
}

// Bradford adaptation of XYZ from one white point to another.
Matrix adaptation(double fromX, double fromY, double toX, double toY)
{
    const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    Matrix back;
    // The result can go unchecked because the matrix is a constant with an inverse.
    invert(bradford, back);
    const std::array<double, 3> from = mulVec(bradford, whiteXyz(fromX, fromY));
    const std::array<double, 3> to = mulVec(bradford, whiteXyz(toX, toY));
    // Scales each of the three cone-like responses by the ratio of the two whites. With equal
    // whites the ratios are 1 and the result is the identity, apart from rounding.
    Matrix scale{};
    for (int i = 0; i < 3; ++i)
        scale[i][i] = to[i] / from[i];
    return multiply(back, multiply(scale, bradford));
}

// Linear RGB in primaries c to linear sRGB.
bool toSrgbMatrix(const Chromaticities &c, Matrix &out)
{
    Matrix source, srgb, srgbInverse;
    // This has to come before the adaptation: rgbToXyz refuses a white point with y at or below
    // zero, which whiteXyz would divide by.
    if (!rgbToXyz(c, source) || !rgbToXyz(kSrgbPrimaries, srgb) || !invert(srgb, srgbInverse))
        return false;
    const Matrix adapt = adaptation(c.wx, c.wy, kSrgbPrimaries.wx, kSrgbPrimaries.wy);
    // From right to left: source RGB to XYZ, XYZ to the sRGB white, XYZ to linear sRGB.
    out = multiply(srgbInverse, multiply(adapt, source));
    // Unusual white points can make a response zero in the adaptation and the ratio infinite; such
    // a matrix is refused here.
    for (const auto &row : out)
        for (double v : row)
            if (!std::isfinite(v))
                return false;
    return true;
}

// The tolerance absorbs rounding in files: a white x of 0.3130 against 0.3127 still matches, while
// a white y of 0.351 against 0.329 does not.
bool sameChromaticities(const Chromaticities &a, const Chromaticities &b)
{
    const double d[] = {a.wx - b.wx, a.wy - b.wy, a.rx - b.rx, a.ry - b.ry,
                        a.gx - b.gx, a.gy - b.gy, a.bx - b.bx, a.by - b.by};
    for (double v : d)
        if (std::abs(v) > 0.001)
            return false;
    return true;
}

// How stored samples (0..1) decode to linear light.
struct Transfer
{
    // Srgb is the default, so an empty Transfer{} means the sRGB curve; choosePlan relies on this
    // for files that give primaries alone.
    enum Kind { Srgb, Power, Bt709 } kind = Srgb;
    // Read for Power and ignored by the other two kinds.
    double exponent = 1.0;

    // Each piecewise curve has a straight part near black and a power above it. A stored 0.5
    // becomes about 0.214 with Srgb.
    double toLinear(double v) const
    {
        switch (kind) {
        case Srgb:
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        case Power:
            return std::pow(v, exponent);
        case Bt709:
            return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
        }
        return v;
    }
};

// The inverse of the Srgb curve, clamped at both ends so that colours outside sRGB stay in 0..1:
// 0.214 comes back as about 0.5.
double srgbEncode(double linear)
{
    if (linear <= 0.0)
        return 0.0;
    if (linear >= 1.0)
        return 1.0;
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

// What turns the decoded samples into sRGB.
struct ColourPlan
{
    // None leaves the colours as stored. Curve uses transfer, Primaries uses transfer and matrix,
    // Icc uses icc; the other members are then not read.
    enum Kind { None, Curve, Primaries, Icc } kind = None;
    Transfer transfer;
    Matrix matrix{};
    QColorTransform icc;
};

// The colour chunks libpng has read, kept as plain values.
struct ColourChunks
{
    // Each flag tells whether the values after it were found in the file; choosePlan tests the
    // flag before it uses them.
    bool cicp = false;
    uchar cicpValues[4] = {};
    bool iccp = false;
    const uchar *profile = nullptr; // owned by libpng's info struct
    png_uint_32 profileLength = 0;
    bool srgb = false;
    bool gamma = false;
    double gammaValue = 0;
    bool chrm = false;
    Chromaticities chrmValues{};
};

// An unlisted code returns false with out unchanged, and choosePlan then moves on to the next kind
// of colour chunk.
bool chromaticitiesForCicp(int code, Chromaticities &out)
{
    switch (code) {
    case 1:
        out = kSrgbPrimaries;
        return true;
    case 9:
        out = kBt2020;
        return true;
    case 11:
        out = kDciP3;
        return true;
    case 12:
        out = kDisplayP3;
        return true;
    default:
        return false;
    }
}

bool transferForCicp(int code, Transfer &out)
{
    switch (code) {
    case 1:
    case 6:
    case 14:
    case 15:
        out = {Transfer::Bt709, 1.0};
        return true;
    case 4:
        out = {Transfer::Power, 2.2};
        return true;
    case 5:
        out = {Transfer::Power, 2.8};
        return true;
    case 8:
        // An exponent of 1 means the samples are already linear; they still need the sRGB
        // encoding, so this is not the same as having no plan.
        out = {Transfer::Power, 1.0};
        return true;
    case 13:
        out = {Transfer::Srgb, 1.0};
        return true;
    default:
        return false; // the HDR curves and the rest
    }
}

// A plan from primaries and a transfer: a curve alone when the primaries are sRGB's.
bool planFor(const Chromaticities &c, const Transfer &t, ColourPlan &plan)
{
    // Skipping the matrix here saves the per-pixel multiplication and its rounding.
    if (sameChromaticities(c, kSrgbPrimaries)) {
        plan.kind = t.kind == Transfer::Srgb ? ColourPlan::None : ColourPlan::Curve;
        plan.transfer = t;
        return true;
    }
    // The matrix goes to a local first, so a failure leaves plan untouched for the caller's next
    // attempt.
    Matrix m;
    if (!toSrgbMatrix(c, m))
        return false;
    plan.kind = ColourPlan::Primaries;
    plan.transfer = t;
    plan.matrix = m;
    return true;
}

// Sources are tried in order of precedence: cICP, the ICC profile, the sRGB chunk, then gamma and
// primaries. A cICP chunk or profile that cannot be used falls through to the next source instead
// of failing the decode.
ColourPlan choosePlan(const ColourChunks &chunks)
{
    ColourPlan plan;
    if (chunks.cicp) {
        // Only full-range RGB is allowed in PNG.
        Chromaticities c;
        Transfer t;
        if (chunks.cicpValues[2] == 0 && chunks.cicpValues[3] == 1 && chromaticitiesForCicp(chunks.cicpValues[0], c)
            && transferForCicp(chunks.cicpValues[1], t) && planFor(c, t, plan))
            return plan;
    }
    if (chunks.iccp) {
        // Wraps the profile bytes without copying them, so the Reader whose info struct owns them
        // has to be alive during this call.
        const QColorSpace space = QColorSpace::fromIccProfile(
            QByteArray::fromRawData(reinterpret_cast<const char *>(chunks.profile), qsizetype(chunks.profileLength)));
        if (space.isValid()) {
            if (space == QColorSpace(QColorSpace::SRgb))
                return plan;
            plan.kind = ColourPlan::Icc;
            plan.icc = space.transformationToColorSpace(QColorSpace::SRgb);
            return plan;
        }
    }
    // Beats gamma and primaries even when the file holds those too.
    if (chunks.srgb)
        return plan;
    // With gamma alone, sRGB primaries are assumed, so planFor gives a Curve plan without a
    // matrix.
    const Chromaticities c = chunks.chrm ? chunks.chrmValues : kSrgbPrimaries;
    if (chunks.gamma) {
        // 1/2.2 is how most programs label sRGB without its chunk.
        if (std::abs(chunks.gammaValue - 0.45455) < 0.00005 && sameChromaticities(c, kSrgbPrimaries))
            return plan;
        // The chunk holds the encoding exponent and decoding needs its inverse: 0.55556 gives 1.8.
        // The range keeps that inverse between 0.01 and 100.
        if (chunks.gammaValue > 0.01 && chunks.gammaValue < 100
            && planFor(c, {Transfer::Power, 1.0 / chunks.gammaValue}, plan))
            return plan;
        return ColourPlan{};
    }
    if (chunks.chrm && planFor(c, {}, plan))
        return plan;
    return ColourPlan{};
}

// libpng's state for one decode; libpng reports errors by a long jump back into the
// function that set it, so everything with a destructor lives here, outside those.
struct Reader
{
    QByteArrayView data;
    // The next unread byte of data; readData moves it forward.
    qsizetype pos = 0;
    // Outlives the jump out of libpng, so decodePng can build its failure from it. Longer messages
    // are cut to fit.
    char message[160] = "damaged data";
    png_structp png = nullptr;
    png_infop info = nullptr;

    // Also covers early returns where png or info is still null, which libpng accepts here.
    ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// libpng expects exactly length bytes and has no way to learn of a short read, so missing data has
// to end in png_error, which does not return. Comparing with what remains avoids adding length to
// pos, which could overflow.
void readData(png_structp png, png_bytep out, size_t length)
{
    auto *r = static_cast<Reader *>(png_get_io_ptr(png));
    if (length > size_t(r->data.size() - r->pos))
        png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->pos, length);
    r->pos += qsizetype(length);
}

// libpng requires that its error handler not return. The text is copied before the jump, which
// lands in whichever of readHeader and readRows set its jump point last.
[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    auto *r = static_cast<Reader *>(png_get_error_ptr(png));
    std::snprintf(r->message, sizeof r->message, "%s", message);
    png_longjmp(png, 1);
}

// Dropping warnings lets decoding go on past faults that libpng can live with.
void onWarning(png_structp, png_const_charp) {}

// Describes rows as libpng delivers them after the expansions, not as the file stores them: a
// 4-bit palette image without transparency shows up here as depth 8 with 3 channels.
struct Layout
{
    png_uint_32 width = 0, height = 0;
    int passes = 1;
    int depth = 8; // 8 or 16 after the expansions
    int channels = 3; // RGB or RGBA after the expansions
    size_t rowBytes = 0;
    ColourChunks colour;
};

// Reads everything up to the image data and sets up the expansions. Only plain values
// live in this frame.
bool readHeader(Reader &r, Layout &l)
{
    // Returns zero at first; an error in any libpng call below comes back here with a nonzero
    // value. The jump point is good only while this function runs, so readRows sets its own.
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_read_info(r.png, r.info);
    int depth = 0, colourType = 0;
    png_get_IHDR(r.png, r.info, &l.width, &l.height, &depth, &colourType, nullptr, nullptr, nullptr);
    if (l.width == 0 || l.height == 0)
        png_error(r.png, "bad size");
    // Stops before any pixel memory is asked for. decodePng recognises this exact text and reports
    // it without the PNG prefix, so the two strings have to match.
    if (qint64(l.width) * qint64(l.height) > kMaxPixels) {
        std::snprintf(r.message, sizeof r.message, "image too large");
        return false;
    }

    ColourChunks &c = l.colour;
    png_unknown_chunkp unknown = nullptr;
    const int unknownCount = png_get_unknown_chunks(r.png, r.info, &unknown);
    for (int i = 0; i < unknownCount; ++i) {
        // The length test matters because four bytes are copied whatever the chunk holds.
        if (std::memcmp(unknown[i].name, "cICP", 4) == 0 && unknown[i].size == 4) {
            c.cicp = true;
            std::memcpy(c.cicpValues, unknown[i].data, 4);
        }
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &c.profileLength) && profile) {
        c.iccp = true;
        // Just the pointer is kept; the bytes stay libpng's until the Reader goes.
        c.profile = profile;
    }
    int intent = 0;
    c.srgb = png_get_sRGB(r.png, r.info, &intent) != 0;
    png_fixed_point gamma = 0;
    // Stored as an integer in units of 1/100000, so 45455 is 0.45455. Zero and negative values
    // count as no gamma, since the value is later used as a divisor.
    if (png_get_gAMA_fixed(r.png, r.info, &gamma) && gamma > 0) {
        c.gamma = true;
        c.gammaValue = gamma / 100000.0;
    }
    // libpng fills these in the order white, red, green, blue, x before y, which is the member
    // order of Chromaticities.
    png_fixed_point w[8];
    if (png_get_cHRM_fixed(r.png, r.info, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7])) {
        c.chrm = true;
        c.chrmValues = {w[0] / 1e5, w[1] / 1e5, w[2] / 1e5, w[3] / 1e5, w[4] / 1e5, w[5] / 1e5, w[6] / 1e5, w[7] / 1e5};
    }

    // Palettes, low bit depths and tRNS to 8-bit RGB(A); 16 bits stay.
    png_set_expand(r.png);
    // Gives grey images three equal channels, so the converter has just RGB and RGBA to deal with.
    png_set_gray_to_rgb(r.png);
    l.passes = png_set_interlace_handling(r.png);
    // Makes the requested expansions take effect. They have to be set before this call, and depth,
    // channels and row size read after it, or the old layout would be reported.
    png_read_update_info(r.png, r.info);
    l.depth = png_get_bit_depth(r.png, r.info);
    l.channels = png_get_channels(r.png, r.info);
    l.rowBytes = png_get_rowbytes(r.png, r.info);
    // The converter computes its offsets from these numbers alone, so a different row size would
    // send it outside the row. An 8-bit RGBA row of 100 pixels has to be 400 bytes.
    if ((l.depth != 8 && l.depth != 16) || (l.channels != 3 && l.channels != 4)
        || l.rowBytes != size_t(l.width) * size_t(l.channels) * size_t(l.depth / 8))
        png_error(r.png, "unexpected layout");
    return true;
}

// Converts decoded rows into the image.
class RowConverter
{
public:
    RowConverter(const Layout &l, ColourPlan plan, QImage &image)
        : m_width(int(l.width))
        , m_channels(l.channels)
        , m_wide(l.depth == 16)
        , m_plan(std::move(plan))
        , m_image(image)
    {
        // One entry for each possible sample value, so the costly power functions run once per
        // level and not once per channel of each pixel.
        const int levels = m_wide ? 65536 : 256;
        const double max = levels - 1;
        if (m_plan.kind == ColourPlan::Curve) {
            m_curve.resize(size_t(levels));
            for (int v = 0; v < levels; ++v)
                m_curve[size_t(v)] = srgbEncode(m_plan.transfer.toLinear(v / max));
        } else if (m_plan.kind == ColourPlan::Primaries) {
            m_curve.resize(size_t(levels));
            // Here the table stops at linear light, because the matrix has to be applied before
            // encoding.
            for (int v = 0; v < levels; ++v)
                m_curve[size_t(v)] = m_plan.transfer.toLinear(v / max);
            // encode reads entry i and the one after it. As i is at most kEncodeSteps - 1, the
            // table needs entries up to kEncodeSteps, and one more is spare.
            m_encode.resize(kEncodeSteps + 2);
            for (int i = 0; i <= kEncodeSteps + 1; ++i)
                m_encode[size_t(i)] = srgbEncode(double(i) / kEncodeSteps);
        }
    }

    // The sample width is chosen once per row, leaving the inner loops free of that test.
    void convert(int y, const uchar *row)
    {
        auto *out = reinterpret_cast<QRgb *>(m_image.scanLine(y));
        if (m_wide)
            convertRow<true>(row, out);
        else
            convertRow<false>(row, out);
    }

private:
    static constexpr int kEncodeSteps = 1 << 16;

    // i counts samples, not bytes. PNG stores 16-bit samples with the high byte first, so 0x12
    // 0x34 reads as 0x1234.
    template <bool Wide>
    static int sample(const uchar *row, int i)
    {
        if constexpr (Wide)
            return row[2 * i] << 8 | row[2 * i + 1];
        else
            return row[i];
    }

    // c in 0..1 over white by alpha a in 0..1, to 0..255.
    static int over(double c, double a) { return int(std::floor((c * a + (1.0 - a)) * 255.0 + 0.5)); }

    double encode(double linear) const
    {
        // Written as a negated test so that NaN also ends up as 0 and never becomes a table index.
        if (!(linear > 0.0))
            return 0.0;
        if (linear >= 1.0)
            return 1.0;
        // Interpolates between neighbouring entries: 0.3 gives 19660.8, so entry 19660 plus 0.8 of
        // the step to the next.
        const double at = linear * kEncodeSteps;
        const int i = int(at);
        const double f = at - i;
        return m_encode[size_t(i)] + (m_encode[size_t(i) + 1] - m_encode[size_t(i)]) * f;
    }

    template <bool Wide>
    void convertRow(const uchar *row, QRgb *out) const
    {
        constexpr int max = Wide ? 65535 : 255;
        const int n = m_channels;
        if (!Wide && n == 3 && m_plan.kind == ColourPlan::None) {
            // Opaque and already sRGB: the samples as they are.
            for (int x = 0; x < m_width; ++x)
                out[x] = qRgb(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
            return;
        }
        for (int x = 0; x < m_width; ++x) {
            const int r = sample<Wide>(row, x * n), g = sample<Wide>(row, x * n + 1), b = sample<Wide>(row, x * n + 2);
            // A missing alpha channel counts as fully opaque, for which the blending below leaves
            // the colour as it is.
            const int a = n == 4 ? sample<Wide>(row, x * n + 3) : max;
            switch (m_plan.kind) {
            case ColourPlan::None:
                if constexpr (Wide) {
                    // round(255 (c a + 65535 (65535 - a)) / 65535²), exactly.
                    constexpr quint64 square = quint64(65535) * 65535;
                    // The sums reach about 1.1e12 after the factor 255, hence 64 bits. With alpha
                    // 0 the colour term vanishes and the result is 255, pure white.
                    const quint64 white = quint64(65535) * quint64(65535 - a);
                    const auto channel = [&](int c) {
                        return int(((quint64(c) * quint64(a) + white) * 255 + square / 2) / square);
                    };
                    out[x] = qRgb(channel(r), channel(g), channel(b));
                } else {
                    // Adding 127 rounds to nearest. A sample of 100 with alpha 128 gives (12800 +
                    // 32385 + 127) / 255 = 177.
                    const int white = 255 * (255 - a);
                    out[x] =
                        qRgb((r * a + white + 127) / 255, (g * a + white + 127) / 255, (b * a + white + 127) / 255);
                }
                break;
            case ColourPlan::Curve: {
                // Blending is done on the encoded values, not in linear light, as in the other
                // cases.
                const double alpha = a / double(max);
                out[x] = qRgb(over(m_curve[size_t(r)], alpha), over(m_curve[size_t(g)], alpha),
                              over(m_curve[size_t(b)], alpha));
                break;
            }
            case ColourPlan::Primaries: {
                const double alpha = a / double(max);
                const std::array<double, 3> l =
                    mulVec(m_plan.matrix, {m_curve[size_t(r)], m_curve[size_t(g)], m_curve[size_t(b)]});
                // The matrix can give values below 0 or above 1 for colours sRGB cannot show;
                // encode clamps them before they are blended.
                out[x] = qRgb(over(encode(l[0]), alpha), over(encode(l[1]), alpha), over(encode(l[2]), alpha));
                break;
            }
            case ColourPlan::Icc: {
                // 255 * 257 = 65535, so 8-bit samples fill the 16-bit range exactly: 0x80 becomes
                // 0x8080.
                const int k = Wide ? 1 : 257;
                const QRgba64 c =
                    m_plan.icc.map(QRgba64::fromRgba64(quint16(r * k), quint16(g * k), quint16(b * k), 65535));
                const double alpha = a / double(max);
                out[x] = qRgb(over(c.red() / 65535.0, alpha), over(c.green() / 65535.0, alpha),
                              over(c.blue() / 65535.0, alpha));
                break;
            }
            }
        }
    }

    int m_width;
    int m_channels;
    bool m_wide;
    ColourPlan m_plan;
    // A reference to the caller's image, which therefore has to outlive the converter.
    QImage &m_image;
    std::vector<double> m_curve; // sample to encoded (Curve) or to linear (Primaries)
    std::vector<double> m_encode; // linear to encoded sRGB at kEncodeSteps points
};

// Failed means libpng jumped out and left its text in the Reader; Aborted means the progress
// object asked to stop.
enum class RowsOutcome { Done, Failed, Aborted };

// Reads the rows: straight into the converter, or for interlaced images all passes
// into `whole` first. Only plain values live in this frame.
RowsOutcome readRows(Reader &r, const Layout &l, uchar *row, uchar *whole, RowConverter &converter, Progress &progress)
{
    if (setjmp(png_jmpbuf(r.png)))
        return RowsOutcome::Failed;
    const int height = int(l.height);
    // Without interlacing one row buffer is enough, since each row is converted before the next
    // overwrites it.
    if (l.passes == 1) {
        for (int y = 0; y < height; ++y) {
            png_read_row(r.png, row, nullptr);
            converter.convert(y, row);
            if (!progress.reportPart(y + 1, height, 0, 99))
                return RowsOutcome::Aborted;
        }
    } else {
        // Each pass walks over all rows and fills in just its own pixels, so the full image has to
        // be kept between passes. Reading takes progress to 90 and converting the rest: with 7
        // passes of 100 rows, the first row of the second pass is step 101 of 700.
        const qint64 steps = qint64(l.passes) * height;
        for (int pass = 0; pass < l.passes; ++pass) {
            for (int y = 0; y < height; ++y) {
                png_read_row(r.png, whole + size_t(y) * l.rowBytes, nullptr);
                if (!progress.reportPart(qint64(pass) * height + y + 1, steps, 0, 90))
                    return RowsOutcome::Aborted;
            }
        }
        for (int y = 0; y < height; ++y) {
            converter.convert(y, whole + size_t(y) * l.rowBytes);
            if (!progress.reportPart(y + 1, height, 90, 99))
                return RowsOutcome::Aborted;
        }
    }
    // Reads on to the end of the file, so damage after the last row that libpng treats as an error
    // still fails the decode, although the pixels are already converted.
    png_read_end(r.png, nullptr);
    return RowsOutcome::Done;
}

Failure pngFailure(const Reader &r)
{
    return fail(QStringLiteral("PNG: ") + QString::fromUtf8(r.message));
}

} // namespace

Result<QImage> decodePng(QByteArrayView data, Progress &progress)
{
    if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
        return fail(QStringLiteral("PNG: not a PNG file"));
    Reader r;
    r.data = data;
    // The signature was checked above, so reading starts after it; png_set_sig_bytes below has to
    // tell libpng the same number.
    r.pos = 8;
    // The Reader's address is handed to libpng for its callbacks, so it has to stay in place until
    // the decode ends.
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
    if (!r.png)
        return outOfMemoryFailure();
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return outOfMemoryFailure();
    png_set_read_fn(r.png, &r, readData);
    png_set_sig_bytes(r.png, 8);
    // Lifts libpng's own limits on each side, leaving the pixel count checked in readHeader to
    // bound the size.
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
    // Turns errors that libpng considers harmless into warnings, which onWarning drops.
    png_set_benign_errors(r.png, 1);
    // Text is never used: skipped unread. cICP is newer than this libpng: kept raw.
    static const png_byte text[] = "tEXt\0zTXt\0iTXt";
    // The list holds names of five bytes each, counting the zero at the end; the literal's own
    // terminator completes the third.
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, text, 3);
    static const png_byte cicp[] = "cICP";
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_ALWAYS, cicp, 1);

    Layout layout;
    if (!readHeader(r, layout)) {
        if (std::strcmp(r.message, "image too large") == 0)
            return fail(QStringLiteral("image too large"));
        return pngFailure(r);
    }

    QImage image = newRgb32Image(int(layout.width), int(layout.height));
    if (image.isNull())
        return outOfMemoryFailure();
    // The buffers are owned here because a jump out of libpng runs no destructors in the frames it
    // skips. With nothrow a shortage gives null, which is tested for both buffers together below.
    std::unique_ptr<uchar[]> row(new (std::nothrow) uchar[layout.rowBytes]);
    std::unique_ptr<uchar[]> whole;
    if (layout.passes > 1) {
        whole.reset(new (std::nothrow) uchar[layout.rowBytes * layout.height]);
        // Gives the buffer known contents before the passes are merged into it.
        if (whole)
            std::memset(whole.get(), 0, layout.rowBytes * layout.height);
    }
    if (!row || (layout.passes > 1 && !whole))
        return outOfMemoryFailure();

    // The plan is chosen while r still holds the profile bytes that layout.colour points to.
    RowConverter converter(layout, choosePlan(layout.colour), image);
    switch (readRows(r, layout, row.get(), whole.get(), converter, progress)) {
    case RowsOutcome::Done:
        return image;
    case RowsOutcome::Aborted:
        return abortedFailure();
    case RowsOutcome::Failed:
        break;
    }
    return pngFailure(r);
}

} // namespace pictra::imaging::detail
