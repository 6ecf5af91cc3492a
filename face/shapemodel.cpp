/*
 * Decodes a serialized dlib shape predictor in one forward pass over the file's bytes and rebuilds
 * it through a dlib constructor. A small cursor class turns bytes into numbers and float columns,
 * and readShapeModel() pulls them in file order: version, mean shape, trees, anchor numbers,
 * sample offsets. A failure in the cursor is sticky, so the loops can read on and test for it at a
 * few points. The caller's model is assigned only after the final structure checks.
 */
#include "face/shapemodel.h"

#include <QFile>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace pictra::face::detail {

namespace {

// dlib's numbers: a control byte (bit 7 the sign of a signed number, bits 0-3 the count
// of bytes that follow), then the magnitude little-endian. A float is a signed 64-bit
// mantissa and a signed 16-bit exponent (32000 and above: infinities and NaN).
class Bytes
{
public:
    Bytes(const uchar *data, qint64 size)
        : m_at(data)
        , m_end(data + size)
    {}

    bool failed() const { return m_failed; }
    bool atEnd() const { return m_at == m_end; }

    // Reads one number and moves past it. In unsigned mode bit 7 stays in the size mask, so a set
    // sign bit gives a size above 8 and fails. Signed example: 0x82 0x05 0x01 announces two bytes,
    // 0x0105 = 261, with negative set, which signedNumber() turns into -261.
    std::uint64_t magnitude(bool allowSign, bool &negative)
    {
        if (m_at >= m_end)
            return fail();
        const uchar control = *m_at++;
        negative = allowSign && (control & 0x80);
        const unsigned size = allowSign ? control & 0x0F : control & 0x8F;
        if (size == 0 || size > 8 || m_end - m_at < qint64(size))
            return fail();
        std::uint64_t value = 0;
        for (unsigned i = size; i-- > 0;)
            value = value << 8 | m_at[i];
        m_at += size;
        return value;
    }
    std::uint64_t unsignedNumber()
    {
        bool negative = false;
        return magnitude(false, negative);
    }
    std::int64_t signedNumber()
    {
        bool negative = false;
        const std::uint64_t value = magnitude(true, negative);
        return negative ? -std::int64_t(value) : std::int64_t(value);
    }
    float real()
    {
        // The older text form has one of the bits 0x70 set in its first byte.
        if (m_at >= m_end || (*m_at & 0x70) != 0)
            return float(fail());
        // The value is mantissa * 2^exponent: 3 and -1 give 1.5. The mantissa has to be read
        // first, as both calls move the same cursor.
        const std::int64_t mantissa = signedNumber();
        const std::int64_t exponent = signedNumber();
        if (exponent < 32000)
            return std::ldexp(float(mantissa), int(exponent));
        if (exponent == 32000)
            return std::numeric_limits<float>::infinity();
        if (exponent == 32001)
            return -std::numeric_limits<float>::infinity();
        return std::numeric_limits<float>::quiet_NaN();
    }
    // A count of items each at least one byte long.
    std::size_t count()
    {
        // There can't be more items than bytes left, so a corrupt count fails here before it can
        // ask for a huge allocation, and the caller's container gets size 0.
        const std::uint64_t n = unsignedNumber();
        if (n > std::uint64_t(m_end - m_at))
            return std::size_t(fail());
        return std::size_t(n);
    }
    void column(dlib::matrix<float, 0, 1> &out)
    {
        // Either sign of a dimension is accepted, but there must be one column. The row count is
        // held against the bytes left before set_size() allocates.
        std::int64_t rows = signedNumber(), columns = signedNumber();
        rows = rows < 0 ? -rows : rows;
        columns = columns < 0 ? -columns : columns;
        if (columns != 1 || rows > m_end - m_at) {
            fail();
            return;
        }
        out.set_size(long(rows));
        for (long r = 0; r < rows && !m_failed; ++r)
            out(r) = real();
    }

private:
    std::uint64_t fail()
    {
        // Jumping to the end makes later reads fail too, and the zero returned makes later counts
        // 0, so the nested loops of readShapeModel() run out quickly.
        m_failed = true;
        m_at = m_end;
        return 0;
    }

    const uchar *m_at;
    const uchar *m_end;
    bool m_failed = false;
};

} // namespace

bool readShapeModel(const QString &path, dlib::shape_predictor &model, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    // Holds the bytes when mapping fails. It has to outlive the reader, which keeps bare pointers
    // into it.
    QByteArray copy;
    const uchar *data = file.map(0, file.size());
    if (!data) {
        copy = file.readAll();
        data = reinterpret_cast<const uchar *>(copy.constData());
    }
    Bytes in(data, file.size());

    // An empty file ends here too, since a failed read returns 0.
    if (in.signedNumber() != 1) {
        error = QStringLiteral("not a version 1 shape model");
        return false;
    }
    dlib::matrix<float, 0, 1> initialShape;
    in.column(initialShape);
    const long points = initialShape.size() / 2;

    std::vector<std::vector<dlib::impl::regression_tree>> forests(in.count());
    for (auto &forest : forests) {
        forest.resize(in.count());
        for (auto &tree : forest) {
            tree.splits.resize(in.count());
            for (auto &split : tree.splits) {
                split.idx1 = in.unsignedNumber();
                split.idx2 = in.unsignedNumber();
                split.thresh = in.real();
            }
            tree.leaf_values.resize(in.count());
            for (auto &leaf : tree.leaf_values)
                in.column(leaf);
            if (in.failed())
                break;
        }
        if (in.failed())
            break;
    }

    std::vector<std::vector<unsigned long>> anchors(in.count());
    for (auto &cascade : anchors) {
        cascade.resize(in.count());
        for (auto &anchor : cascade) {
            anchor = in.unsignedNumber();
            // A rejected anchor is noted in error and acted on after the loops. error therefore
            // has to be empty on entry: text left in it would reject the file.
            if (long(anchor) >= points) {
                anchor = 0;
                error = QStringLiteral("anchor outside the shape");
            }
        }
    }
    std::vector<std::vector<dlib::vector<float, 2>>> samples(in.count());
    if (in.failed() || !error.isEmpty() || samples.size() != anchors.size() || samples.size() != forests.size()) {
        if (error.isEmpty())
            error = QStringLiteral("not a shape model");
        return false;
    }
    // Each sample point is stored as an offset from its anchor point of the mean shape.
    for (std::size_t c = 0; c < samples.size(); ++c) {
        samples[c].resize(in.count());
        if (samples[c].size() != anchors[c].size()) {
            error = QStringLiteral("not a shape model");
            return false;
        }
        for (std::size_t i = 0; i < samples[c].size(); ++i) {
            const float dx = in.real(), dy = in.real();
            const long a = long(anchors[c][i]);
            // The shape holds x and y in turn, so anchor 3 reads entries 6 and 7.
            samples[c][i] = dlib::vector<float, 2>(initialShape(2 * a) + dx, initialShape(2 * a + 1) + dy);
        }
    }
    // Bytes left after the last sample mean another layout and are refused like a short file.
    if (in.failed() || !in.atEnd()) {
        error = QStringLiteral("not a shape model");
        return false;
    }
    // What the predictor indexes without checking: split features among the cascade's
    // samples, one leaf more than splits, each leaf a whole shape.
    for (std::size_t c = 0; c < forests.size(); ++c)
        for (const auto &tree : forests[c]) {
            // In a full binary tree 15 splits lead to 16 leaves.
            bool sound = tree.leaf_values.size() == tree.splits.size() + 1;
            for (const auto &split : tree.splits)
                sound = sound && split.idx1 < samples[c].size() && split.idx2 < samples[c].size();
            for (const auto &leaf : tree.leaf_values)
                sound = sound && leaf.size() == initialShape.size();
            if (!sound) {
                error = QStringLiteral("not a shape model");
                return false;
            }
        }
    model = dlib::shape_predictor(initialShape, forests, samples);
    return true;
}

} // namespace pictra::face::detail
