#include "imaging/jpegsplit.h"

#include "imaging/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace pictra::imaging::detail {

namespace {

// Zero bytes after the unstuffed data: a parse reads ahead of the bits it takes, at most
// a block's codes (63 codes of at most 16 + 15 bits) before it checks the end.
constexpr std::size_t kTail = 4096;

// A table that decodes a code from the bits at a position, as libjpeg's derived table
// does: codes of up to 9 bits in one look-up, longer ones by length.
struct Decoder
{
    std::array<std::uint16_t, 512> fast{}; // (length << 8) | symbol; 0: longer than 9 bits
    // By the next 11 bits: length | size << 5 | run << 9 (the symbol's halves), 0 for a
    // code longer than 11 bits.
    std::array<std::uint16_t, 2048> step{};
    std::array<std::int32_t, 18> maxCode{}; // largest code of each length, -1 for none
    std::array<std::int32_t, 17> valueOffset{};
    std::array<std::uint8_t, 256> values{};
    // Code and length of each symbol, for writing a DC value anew (length 0: no code).
    std::array<std::uint16_t, 16> code{};
    std::array<std::uint8_t, 16> length{};

    // The checks libjpeg makes on a table before it decodes with it.
    bool build(const HuffmanTable &table, bool dc)
    {
        std::array<std::uint8_t, 257> sizes{};
        std::array<std::uint32_t, 257> codes{};
        int count = 0;
        for (int l = 1; l <= 16; ++l) {
            if (count + table.bits[size_t(l)] > 256)
                return false;
            for (int i = 0; i < table.bits[size_t(l)]; ++i)
                sizes[size_t(count++)] = std::uint8_t(l);
        }
        std::uint32_t next = 0;
        int size = sizes[0];
        for (int p = 0; sizes[size_t(p)];) {
            while (sizes[size_t(p)] == size) {
                codes[size_t(p++)] = next;
                ++next;
            }
            if (next >= (std::uint32_t(1) << size))
                return false;
            next <<= 1;
            ++size;
        }
        int p = 0;
        for (int l = 1; l <= 16; ++l) {
            if (table.bits[size_t(l)]) {
                valueOffset[size_t(l)] = p - std::int32_t(codes[size_t(p)]);
                p += table.bits[size_t(l)];
                maxCode[size_t(l)] = std::int32_t(codes[size_t(p - 1)]);
            } else {
                maxCode[size_t(l)] = -1;
            }
        }
        maxCode[17] = 0xfffff;
        values = table.values;
        for (int i = 0; i < count; ++i) {
            const int l = sizes[size_t(i)];
            if (dc && table.values[size_t(i)] > 15)
                return false;
            if (l <= 9) {
                const std::uint32_t first = codes[size_t(i)] << (9 - l);
                for (std::uint32_t k = 0; k < (std::uint32_t(1) << (9 - l)); ++k)
                    fast[first + k] = std::uint16_t((l << 8) | table.values[size_t(i)]);
            }
            if (l <= 11) {
                const std::uint32_t first = codes[size_t(i)] << (11 - l);
                const int symbol = table.values[size_t(i)];
                for (std::uint32_t k = 0; k < (std::uint32_t(1) << (11 - l)); ++k)
                    step[first + k] = std::uint16_t(l | (symbol & 15) << 5 | (symbol >> 4) << 9);
            }
            if (dc && length[table.values[size_t(i)]] == 0) {
                code[table.values[size_t(i)]] = std::uint16_t(codes[size_t(i)]);
                length[table.values[size_t(i)]] = std::uint8_t(l);
            }
        }
        return true;
    }
};

inline std::uint64_t load64(const std::uint8_t *data, std::uint64_t bit)
{
    std::uint64_t word;
    std::memcpy(&word, data + (bit >> 3), 8);
    word = __builtin_bswap64(word);
    return word << (bit & 7);
}

// The symbol of the code at bit (which moves past it), or -1 when no code matches.
inline int decodeSymbol(const Decoder &d, const std::uint8_t *data, std::uint64_t &bit)
{
    const std::uint64_t word = load64(data, bit);
    const std::uint16_t entry = d.fast[word >> (64 - 9)];
    if (entry) {
        bit += entry >> 8;
        return entry & 0xff;
    }
    for (int l = 10; l <= 16; ++l) {
        const auto code = std::int32_t(word >> (64 - l));
        if (code <= d.maxCode[size_t(l)]) {
            bit += unsigned(l);
            return d.values[size_t(code + d.valueOffset[size_t(l)])];
        }
    }
    return -1;
}

enum class Parse { Ok, Bad, End };

} // namespace

namespace {

struct Tables
{
    std::array<Decoder, 3> dc, ac;
    std::array<Decoder, 3> bandDc; // the codes a band's first DC values are written with
    std::vector<int> blockComponent;
};

// Skips the AC codes of one block as libjpeg reads them: a run that passes the last
// coefficient ends the block as an end-of-block code does.
inline bool skipAc(const Decoder &ac, const std::uint8_t *data, std::uint64_t &bit)
{
    for (int k = 1; k < 64; ++k) {
        const int symbol = decodeSymbol(ac, data, bit);
        if (symbol < 0)
            return false;
        const int run = symbol >> 4, size = symbol & 15;
        if (size) {
            k += run;
            bit += unsigned(size);
        } else {
            if (run != 15)
                break;
            k += 15;
        }
    }
    return true;
}

// The DC difference of `size` bits at bit, extended to its sign.
inline std::int32_t dcValue(const std::uint8_t *data, std::uint64_t bit, int size)
{
    if (size == 0)
        return 0;
    const auto raw = std::int32_t(load64(data, bit) >> (64 - size));
    return raw < (1 << (size - 1)) ? raw - (1 << size) + 1 : raw;
}

// Reads codes from a 64-bit window over the unstuffed data; at least 32 bits are in it
// before each code (a code and its extra bits take at most 31).
struct Window
{
    const std::uint8_t *data;
    std::uint64_t at; // the window's first bit in the data
    std::uint64_t word;
    int left; // bits of the window still valid

    explicit Window(const std::uint8_t *d, std::uint64_t bit)
        : data(d)
        , at(bit)
        , word(load64(d, bit))
        , left(64 - int(bit & 7))
    {}

    void fill()
    {
        if (left < 32) {
            word = load64(data, at);
            left = 64 - int(at & 7);
        }
    }

    void take(int n)
    {
        at += unsigned(n);
        word <<= n;
        left -= n;
    }

    // The code's length, size and run as Decoder::step packs them; 0 when no code matches.
    unsigned code(const Decoder &d) const
    {
        const unsigned entry = d.step[word >> (64 - 11)];
        if (entry)
            return entry;
        for (int l = 12; l <= 16; ++l) {
            const auto c = std::int32_t(word >> (64 - l));
            if (c <= d.maxCode[size_t(l)]) {
                const int symbol = d.values[size_t(c + d.valueOffset[size_t(l)])];
                return unsigned(l | (symbol & 15) << 5 | (symbol >> 4) << 9);
            }
        }
        return 0;
    }
};

// One MCU from bit; dc gains its DC differences (wrapping as libjpeg's int does).
Parse parseMcu(const Tables &t, const std::uint8_t *data, std::uint64_t bits, std::uint64_t &bit,
               std::array<std::uint32_t, 3> &dc)
{
    Window w(data, bit);
    std::array<std::uint32_t, 3> sum = dc;
    for (const int c : t.blockComponent) {
        w.fill();
        unsigned e = w.code(t.dc[size_t(c)]);
        if (!e)
            return w.at + 16 > bits ? Parse::End : Parse::Bad;
        const int length = int(e & 31), size = int((e >> 5) & 15);
        if (size) {
            const auto raw = std::int32_t((w.word << length) >> (64 - size));
            sum[size_t(c)] += std::uint32_t(raw < (1 << (size - 1)) ? raw - (1 << size) + 1 : raw);
        }
        w.take(length + size);
        const Decoder &ac = t.ac[size_t(c)];
        for (int k = 1; k < 64; ++k) {
            w.fill();
            e = w.code(ac);
            if (!e)
                return w.at + 16 > bits ? Parse::End : Parse::Bad;
            const int run = int(e >> 9), acSize = int((e >> 5) & 15);
            w.take(int(e & 31) + acSize);
            if (acSize) {
                k += run;
            } else {
                if (run != 15)
                    break;
                k += 15;
            }
        }
        if (w.at > bits)
            return Parse::End;
    }
    bit = w.at;
    dc = sum;
    return Parse::Ok;
}

struct Record
{
    std::uint64_t bit;
    std::array<std::uint32_t, 3> dc; // sums of the differences since the piece's start
};

struct Piece
{
    std::uint64_t from = 0, to = 0;
    std::vector<Record> records; // MCU starts as this parse found them, in order
    // The MCU starts after them as this parse carries on into the piece after; apart, as
    // the parse of the piece before reads records meanwhile.
    std::vector<Record> more;
    std::vector<std::uint64_t> restarts; // where the parse started again after a bad code
    // The parse carried on meets the piece after: at record meet (of records and more in
    // turn), its record meetNext.
    std::size_t meet = 0, meetNext = 0;
    bool met = false;
    bool failed = false;

    std::size_t count() const { return records.size() + more.size(); }
    const Record &operator[](std::size_t i) const { return i < records.size() ? records[i] : more[i - records.size()]; }
};

} // namespace

struct SplitState
{
    Tables tables;
    std::unique_ptr<std::uint8_t[]> bits; // the unstuffed data, kTail zero bytes after it
    std::uint64_t bitCount = 0;
    std::vector<Piece> pieces;
};

namespace {

// Parses piece from its first bit to the first MCU start at or past its end (the last
// piece: to the end of the data).
void parsePiece(const Tables &t, const std::uint8_t *data, std::uint64_t bits, Piece &piece)
{
    std::uint64_t bit = piece.from;
    std::array<std::uint32_t, 3> dc{};
    for (;;) {
        piece.records.push_back({bit, dc});
        if (bit >= piece.to)
            return;
        std::uint64_t at = bit;
        switch (parseMcu(t, data, bits, at, dc)) {
        case Parse::Ok:
            bit = at;
            break;
        case Parse::End:
            return;
        case Parse::Bad:
            // Not an MCU start after all: try one bit further.
            piece.records.pop_back();
            ++bit;
            piece.restarts.push_back(bit);
            break;
        }
    }
}

// Carries the parse of piece on into next until an MCU start of both.
void meetNext(const Tables &t, const std::uint8_t *data, std::uint64_t bits, Piece &piece, const Piece &next)
{
    if (piece.records.empty() || next.records.empty()) {
        piece.failed = true;
        return;
    }
    std::uint64_t bit = piece.records.back().bit;
    std::array<std::uint32_t, 3> dc = piece.records.back().dc;
    std::size_t j = 0;
    for (;;) {
        while (j < next.records.size() && next.records[j].bit < bit)
            ++j;
        if (j == next.records.size()) {
            piece.failed = true;
            return;
        }
        if (next.records[j].bit == bit) {
            piece.meet = piece.count() - 1;
            piece.meetNext = j;
            piece.met = true;
            return;
        }
        if (parseMcu(t, data, bits, bit, dc) != Parse::Ok) {
            piece.failed = true;
            return;
        }
        piece.more.push_back({bit, dc});
    }
}

// The bits of the unstuffed data at bit, the first in the high end.
inline std::uint32_t peek32(const std::uint8_t *data, std::uint64_t bit)
{
    return std::uint32_t(load64(data, bit) >> 32);
}

// Writes bits and stuffs a zero after every 0xff byte.
struct BitWriter
{
    std::uint8_t *out;
    std::uint64_t acc = 0;
    int count = 0; // bits waiting in the low end of acc

    void put(std::uint32_t value, int bits)
    {
        if (bits == 0)
            return;
        acc = (acc << bits) | (value & (bits == 32 ? 0xffffffffu : ((1u << bits) - 1)));
        count += bits;
        while (count >= 8) {
            count -= 8;
            const auto byte = std::uint8_t(acc >> count);
            *out++ = byte;
            if (byte == 0xff)
                *out++ = 0;
        }
    }

    void copy(const std::uint8_t *data, std::uint64_t from, std::uint64_t to)
    {
        for (; to - from >= 32; from += 32)
            put(peek32(data, from), 32);
        if (to > from)
            put(peek32(data, from) >> (32 - (to - from)), int(to - from));
    }

    void padWithOnes()
    {
        if (count > 0)
            put((1u << (8 - count)) - 1, 8 - count);
    }
};

int bitLength(std::uint32_t magnitude)
{
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

} // namespace

bool extendDcTable(HuffmanTable &table)
{
    int count = 0;
    std::uint32_t used = 0; // of the 16-bit code space
    for (int l = 1; l <= 16; ++l) {
        count += table.bits[size_t(l)];
        used += std::uint32_t(table.bits[size_t(l)]) << (16 - l);
    }
    if (count > 256)
        return false;
    std::array<bool, 16> has{};
    for (int i = 0; i < count; ++i)
        if (table.values[size_t(i)] < 16)
            has[table.values[size_t(i)]] = true;
    std::vector<std::uint8_t> missing;
    for (int size = 0; size <= 11; ++size)
        if (!has[size_t(size)])
            missing.push_back(std::uint8_t(size));
    // The codes after the file's own at 16 bits, never the all-ones one.
    if (missing.empty() || count + int(missing.size()) > 256 || used + missing.size() > 0xffff
        || table.bits[16] + missing.size() > 255)
        return false;
    for (const std::uint8_t size : missing)
        table.values[size_t(count++)] = size;
    table.bits[16] = std::uint8_t(table.bits[16] + missing.size());
    return true;
}

bool EntropySplit::prepare(QByteArrayView entropy, const ScanShape &shape, int pieceCount)
{
    m_shape = shape;
    m_rows.clear();
    m_state.reset();
    if (shape.components < 1 || shape.components > 3 || shape.blockComponent.empty() || shape.mcusPerRow <= 0
        || shape.mcuRows <= 0)
        return false;
    auto state = std::make_shared<SplitState>();
    Tables &tables = state->tables;
    tables.blockComponent = shape.blockComponent;
    for (int c = 0; c < shape.components; ++c) {
        if (!tables.dc[size_t(c)].build(shape.dc[size_t(c)], true)
            || !tables.ac[size_t(c)].build(shape.ac[size_t(c)], false)
            || !tables.bandDc[size_t(c)].build(shape.bandDc[size_t(c)], true))
            return false;
    }
    for (const int c : shape.blockComponent)
        if (c < 0 || c >= shape.components)
            return false;

    // Unstuffed, up to the marker that ends the data as libjpeg reads it: 0xff bytes
    // before a 0x00 are one data byte 0xff, before anything else a marker. Only the end
    // marker may follow. Counted, then copied, in pieces on the workers.
    const auto *p = reinterpret_cast<const std::uint8_t *>(entropy.data());
    const qsizetype size = entropy.size();
    const int spans = int(std::clamp<qsizetype>(size >> 18, 1, 2 * workerThreads()));
    struct Span
    {
        qsizetype from, to; // raw bytes
        std::size_t bytes = 0; // unstuffed
        int marker = -1; // the code of the marker that ends the data in it
        qsizetype markerAt = -1;
    };
    std::vector<Span> span(static_cast<std::size_t>(spans));
    for (int k = 0; k < spans; ++k)
        span[size_t(k)] = {qsizetype(qint64(size) * k / spans), qsizetype(qint64(size) * (k + 1) / spans)};
    // Walks a span; write null counts only. A span that starts inside a run of 0xff bytes
    // leaves it (and the byte after) to the span before.
    const auto walk = [&](Span &sp, std::uint8_t *out) {
        qsizetype i = sp.from;
        if (i > 0 && p[i - 1] == 0xff) {
            while (i < size && p[i] == 0xff)
                ++i;
            ++i;
        }
        std::size_t n = 0;
        while (i < sp.to) {
            const auto *ff = static_cast<const std::uint8_t *>(std::memchr(p + i, 0xff, std::size_t(sp.to - i)));
            const qsizetype stop = ff ? ff - p : sp.to;
            if (out)
                std::memcpy(out + n, p + i, std::size_t(stop - i));
            n += std::size_t(stop - i);
            if (!ff)
                break;
            qsizetype j = stop + 1;
            while (j < size && p[j] == 0xff)
                ++j;
            if (j == size) {
                sp.marker = 0x100; // the data ends inside a run of 0xff bytes
                sp.markerAt = stop;
                break;
            }
            if (p[j] != 0x00) {
                sp.marker = p[j];
                sp.markerAt = stop;
                break;
            }
            if (out)
                out[n] = 0xff;
            ++n;
            i = j + 1;
        }
        sp.bytes = n;
    };
    forRowBands(
        spans, 1,
        [&](int begin, int end) {
            for (int k = begin; k < end; ++k)
                walk(span[size_t(k)], nullptr);
        },
        2, spans);
    int last = 0;
    while (last < spans && span[size_t(last)].marker < 0)
        ++last;
    if (last == spans || span[size_t(last)].marker != 0xd9)
        return false; // no end marker; another scan, a restart marker, DNL or damage first
    std::vector<std::size_t> offset(std::size_t(last) + 2, 0);
    for (int k = 0; k <= last; ++k)
        offset[size_t(k + 1)] = offset[size_t(k)] + span[size_t(k)].bytes;
    const std::size_t bytes = offset[size_t(last + 1)];
    try {
        state->bits.reset(new std::uint8_t[bytes + kTail]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::uint8_t *data = state->bits.get();
    forRowBands(
        last + 1, 1,
        [&](int begin, int end) {
            for (int k = begin; k < end; ++k)
                walk(span[size_t(k)], data + offset[size_t(k)]);
        },
        2, last + 1);
    std::memset(data + bytes, 0, kTail);
    state->bitCount = std::uint64_t(bytes) * 8;

    pieceCount = int(std::clamp<std::size_t>(std::size_t(pieceCount), 1, std::max<std::size_t>(1, bytes >> 16)));
    state->pieces.resize(static_cast<std::size_t>(pieceCount));
    for (int k = 0; k < pieceCount; ++k) {
        Piece &piece = state->pieces[size_t(k)];
        piece.from = std::uint64_t(bytes * std::size_t(k) / std::size_t(pieceCount)) * 8;
        piece.to = k + 1 < pieceCount ? std::uint64_t(bytes * std::size_t(k + 1) / std::size_t(pieceCount)) * 8
                                      : state->bitCount;
    }
    m_state = std::move(state);
    return true;
}

int EntropySplit::pieces() const
{
    return m_state ? int(m_state->pieces.size()) : 0;
}

void EntropySplit::parse(int k)
{
    Piece &piece = m_state->pieces[size_t(k)];
    try {
        parsePiece(m_state->tables, m_state->bits.get(), m_state->bitCount, piece);
    } catch (const std::bad_alloc &) {
        piece.failed = true;
    }
}

bool EntropySplit::join()
{
    if (!m_state)
        return false;
    std::vector<Piece> &all = m_state->pieces;
    for (const Piece &piece : all)
        if (piece.failed)
            return false;
    const int count = int(all.size());
    if (count > 1) {
        forRowBands(
            count - 1, 1,
            [&](int begin, int end) {
                for (int k = begin; k < end; ++k) {
                    try {
                        meetNext(m_state->tables, m_state->bits.get(), m_state->bitCount, all[size_t(k)],
                                 all[size_t(k + 1)]);
                    } catch (const std::bad_alloc &) {
                        all[size_t(k)].failed = true;
                    }
                }
            },
            2, count - 1);
    }

    // The true MCU starts, piece after piece from where the one before met it.
    std::vector<Piece> &pieces = m_state->pieces;
    const int pieceCount = int(pieces.size());
    const std::uint64_t total = std::uint64_t(m_shape.mcusPerRow) * std::uint64_t(m_shape.mcuRows);
    std::vector<RowStart> rows(std::size_t(m_shape.mcuRows) + 1, RowStart{~std::uint64_t(0), {}});
    std::size_t first = 0; // record of this piece the true parse reaches first
    std::uint64_t mcu = 0; // its MCU
    std::array<std::uint32_t, 3> dcAt{}; // the DC values there
    for (int k = 0; k < pieceCount; ++k) {
        const Piece &piece = pieces[size_t(k)];
        const bool last = k + 1 == pieceCount;
        if (!last && (piece.failed || !piece.met || piece.meet < first))
            return false;
        std::size_t stop;
        if (last) {
            if (total < mcu || total - mcu >= piece.count() - first)
                return false; // the data ends before the last MCU
            stop = first + std::size_t(total - mcu);
        } else {
            stop = piece.meet;
        }
        const Record &from = piece[first];
        for (const std::uint64_t restart : piece.restarts)
            if (restart > from.bit && restart <= piece[stop].bit)
                return false; // a code on the true path did not decode
        for (std::size_t i = first; i <= stop; ++i) {
            const std::uint64_t m = mcu + (i - first);
            if (m > total)
                return false;
            if (m % std::uint64_t(m_shape.mcusPerRow) != 0 || (i == stop && !last))
                continue;
            RowStart &row = rows[std::size_t(m / std::uint64_t(m_shape.mcusPerRow))];
            row.bit = piece[i].bit;
            for (int c = 0; c < 3; ++c)
                row.dc[size_t(c)] = std::int32_t(dcAt[size_t(c)] + piece[i].dc[size_t(c)] - from.dc[size_t(c)]);
        }
        if (!last) {
            for (int c = 0; c < 3; ++c)
                dcAt[size_t(c)] += piece[stop].dc[size_t(c)] - from.dc[size_t(c)];
            mcu += stop - first;
            first = piece.meetNext;
        }
    }
    for (const RowStart &row : rows)
        if (row.bit == ~std::uint64_t(0))
            return false;
    m_rows = std::move(rows);
    // What the rows are written from; the parses' records go.
    std::vector<Piece>().swap(all);
    return true;
}

bool EntropySplit::find(QByteArrayView entropy, const ScanShape &shape, int pieceCount,
                        const std::function<bool(int done, int count)> &progress)
{
    if (!prepare(entropy, shape, pieceCount))
        return false;
    const int count = pieces();
    return forEachWatched(
               count, [&](int k) { parse(k); }, [&](int done) { return progress(done, count); })
           && join();
}

bool EntropySplit::rows(int from, int to, QByteArray &out) const
{
    if (m_rows.empty() || !m_state || from < 0 || to > m_shape.mcuRows || from >= to)
        return false;
    const Tables &t = m_state->tables;
    const RowStart &a = m_rows[size_t(from)];
    const RowStart &b = m_rows[size_t(to)];
    const std::uint8_t *data = m_state->bits.get();
    try {
        out.resize(qsizetype((b.bit - a.bit) / 8 * 2 + 64));
    } catch (const std::bad_alloc &) {
        return false;
    }
    BitWriter w{reinterpret_cast<std::uint8_t *>(out.data())};
    // The first block of each component in the row's first MCU: its DC difference from
    // zero in place of the one from the block before.
    std::uint64_t bit = a.bit, copied = a.bit;
    std::array<bool, 3> seen{};
    for (const int c : t.blockComponent) {
        const std::uint64_t start = bit;
        const int size = decodeSymbol(t.dc[size_t(c)], data, bit);
        if (size < 0)
            return false;
        const std::int32_t diff = dcValue(data, bit, size);
        bit += unsigned(size);
        if (!seen[size_t(c)]) {
            seen[size_t(c)] = true;
            w.copy(data, copied, start);
            copied = bit;
            const std::int64_t value = std::int64_t(diff) + a.dc[size_t(c)];
            const int category = bitLength(std::uint32_t(value < 0 ? -value : value));
            const Decoder &dc = t.bandDc[size_t(c)];
            if (category > 15 || dc.length[size_t(category)] == 0)
                return false;
            w.put(dc.code[size_t(category)], dc.length[size_t(category)]);
            w.put(std::uint32_t(value < 0 ? value + (std::int64_t(1) << category) - 1 : value), category);
        }
        if (!skipAc(t.ac[size_t(c)], data, bit))
            return false;
    }
    if (bit > b.bit)
        return false;
    w.copy(data, copied, b.bit);
    w.padWithOnes();
    out.truncate(qsizetype(w.out - reinterpret_cast<std::uint8_t *>(out.data())));
    return true;
}

} // namespace pictra::imaging::detail
