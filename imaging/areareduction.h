#pragma once

#include <QImage>
#include <QSize>

#include <functional>
#include <vector>

namespace pictra::imaging::detail {

// Area-averaging reduction of an image of size `from` to size `to`: each result pixel is
// the mean of the source pixels it covers, each weighted by the part of it that lies
// under the result pixel, rounded to nearest. The sums are exact integers, so the rows
// may be fed in any grouping and give the same pixels.
//
// Result column j covers source columns [j*sw/dw, (j+1)*sw/dw); measured in 1/dw of a
// source pixel every overlap is a whole number, and so for rows.
class AreaReduction
{
public:
    // from and to must be non-empty with sides below kMaxSide.
    AreaReduction(QSize from, QSize to);

    static constexpr int kMaxSide = 1 << 24;

    // Whether the area average is what the display shows for this pair: the sizes differ,
    // one side at least gets smaller, every side is below kMaxSide.
    static bool serves(QSize from, QSize to);

    QSize from() const { return m_from; }
    QSize to() const { return m_to; }

    // Result row r takes source rows [firstRow(r), endRow(r)); the first row of r + 1 is
    // endRow(r) - 1 or endRow(r).
    int firstRow(int r) const { return m_rows[size_t(r)].first; }
    int endRow(int r) const { return m_rows[size_t(r)].first + m_rows[size_t(r)].count; }

    // The sums of one result row at a time; one per thread.
    class Row
    {
    public:
        explicit Row(const AreaReduction &reduction);

        // Adds source row y of result row r (firstRow(r) <= y < endRow(r)); pixels are
        // RGB32, from().width() of them.
        void add(int r, int y, const quint32 *pixels);
        // Adds every source row of result row r at once, rows[k] being row firstRow(r) + k:
        // the same sums as add() for each, in one pass over the columns where the
        // processor allows it.
        void addAll(int r, const quint32 *const *rows);
        // Writes result row r (to().width() pixels) and clears the sums.
        void finish(quint32 *out);

    private:
        const AreaReduction &m_reduction;
        // Per source column and byte of the pixel: sum of the rows covered whole (in 16
        // bits when they fit, else 32), and sum of the partly covered rows times their
        // weights.
        std::vector<quint16> m_narrow;
        std::vector<quint32> m_whole, m_part;
        // The complete column sums of a result row made by addAll in one pass, when
        // m_columnsReady; m_narrow, m_whole and m_part then stay clear.
        std::vector<quint32> m_columns;
        bool m_columnsReady = false;
    };

    // The whole reduction of source (RGB32 of size from()), on the worker threads.
    QImage reduce(const QImage &source) const;

    // Writes source rows [begin, end) (RGB32, from().width() pixels each) to out, one row
    // each stride bytes; called from any worker thread at once.
    using RowSource = std::function<void(int begin, int end, uchar *out, qsizetype stride)>;
    // The same pixels as reduce() of the image whose rows rows gives, asked for the rows of
    // one result row at a time: the source is never whole in memory. Null when memory is
    // short.
    QImage reduceRows(const RowSource &rows) const;

private:
    struct Span
    {
        int first;
        int count;
        int weights; // index of its first weight
    };
    static void spans(int from, int to, std::vector<Span> &list, std::vector<quint32> &weights);

    QSize m_from, m_to;
    std::vector<Span> m_cols, m_rows;
    std::vector<quint32> m_colWeights, m_rowWeights;
};

// What the display shows of source at size: the area average when it serves, source
// itself at its own size, else Qt's smooth scaling. RGB32; null for a null source or an
// empty size.
QImage reduceForDisplay(const QImage &source, QSize size);

} // namespace pictra::imaging::detail
