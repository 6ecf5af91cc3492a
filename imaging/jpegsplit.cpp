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
    std::array<std::int32_t, 18> maxCode{}; // largest code of each length, -1 for none
    std::array<std::int32_t, 17> valueOffset{};
    std::array<std::uint8_t, 256> values{};
    // Code and length of each symbol, for writing a DC value anew (length 0: no code).
    std::array<std::uint16_t, 16> code{};
    std::array<std::uint8_t, 16> length{};

    // The checks libjpeg makes on a table before it decodes with it.
    bool build(const HuffmanSpec &spec, bool dc)
    {
        std::array<std::uint8_t, 257> sizes{};
        std::array<std::uint32_t, 257> codes{};
        int count = 0;
        for (int l = 1; l <= 16; ++l) {
            if (count + spec.bits[size_t(l)] > 256)
                return false;
            for (int i = 0; i < spec.bits[size_t(l)]; ++i)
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
            if (spec.bits[size_t(l)]) {
                valueOffset[size_t(l)] = p - std::int32_t(codes[size_t(p)]);
                p += spec.bits[size_t(l)];
                maxCode[size_t(l)] = std::int32_t(codes[size_t(p - 1)]);
            } else {
                maxCode[size_t(l)] = -1;
            }
        }
        maxCode[17] = 0xfffff;
        values = spec.values;
        for (int i = 0; i < count; ++i) {
            const int l = sizes[size_t(i)];
            if (dc && spec.values[size_t(i)] > 15)
                return false;
            if (l <= 9) {
                const std::uint32_t first = codes[size_t(i)] << (9 - l);
                for (std::uint32_t k = 0; k < (std::uint32_t(1) << (9 - l)); ++k)
                    fast[first + k] = std::uint16_t((l << 8) | spec.values[size_t(i)]);
            }
            if (dc && length[spec.values[size_t(i)]] == 0) {
                code[spec.values[size_t(i)]] = std::uint16_t(codes[size_t(i)]);
                length[spec.values[size_t(i)]] = std::uint8_t(l);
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

struct SplitTables
{
    std::array<Decoder, 3> dc, ac;
    std::vector<int> blockComponent;
};

namespace {

using Tables = SplitTables;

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

// One MCU from bit; dc gains its DC differences (wrapping as libjpeg's int does).
Parse parseMcu(const Tables &t, const std::uint8_t *data, std::uint64_t bits, std::uint64_t &bit,
               std::array<std::uint32_t, 3> &dc)
{
    std::uint64_t at = bit;
    std::array<std::uint32_t, 3> sum = dc;
    for (const int c : t.blockComponent) {
        const int size = decodeSymbol(t.dc[size_t(c)], data, at);
        if (size < 0)
            return at > bits ? Parse::End : Parse::Bad;
        sum[size_t(c)] += std::uint32_t(dcValue(data, at, size));
        at += unsigned(size);
        if (!skipAc(t.ac[size_t(c)], data, at))
            return at > bits ? Parse::End : Parse::Bad;
        if (at > bits)
            return Parse::End;
    }
    bit = at;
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
    std::vector<std::uint64_t> restarts; // where the parse started again after a bad code
    // The parse of the piece after carries on here: record at which it meets it, and the
    // record of the piece after.
    std::size_t meet = 0, meetNext = 0;
    bool met = false;
    bool failed = false;
};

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
            piece.meet = piece.records.size() - 1;
            piece.meetNext = j;
            piece.met = true;
            return;
        }
        if (parseMcu(t, data, bits, bit, dc) != Parse::Ok) {
            piece.failed = true;
            return;
        }
        piece.records.push_back({bit, dc});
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

bool EntropySplit::find(QByteArrayView entropy, const ScanShape &shape, int pieceCount,
                        const std::function<bool(int done, int count)> &progress)
{
    m_shape = shape;
    m_rows.clear();
    if (shape.components < 1 || shape.components > 3 || shape.blockComponent.empty() || shape.mcusPerRow <= 0
        || shape.mcuRows <= 0)
        return false;
    auto owned = std::make_shared<Tables>();
    Tables &tables = *owned;
    tables.blockComponent = shape.blockComponent;
    for (int c = 0; c < shape.components; ++c) {
        if (!tables.dc[size_t(c)].build(shape.dc[size_t(c)], true)
            || !tables.ac[size_t(c)].build(shape.ac[size_t(c)], false))
            return false;
    }
    for (const int c : shape.blockComponent)
        if (c < 0 || c >= shape.components)
            return false;

    // Unstuffed, up to the marker that ends the data as libjpeg reads it: 0xff bytes
    // before a 0x00 are one data byte 0xff, before anything else a marker. Only the end
    // marker may follow.
    const auto *p = reinterpret_cast<const std::uint8_t *>(entropy.data());
    const auto *end = p + entropy.size();
    try {
        m_bits.resize(std::size_t(entropy.size()) + kTail);
    } catch (const std::bad_alloc &) {
        return false;
    }
    std::uint8_t *out = m_bits.data();
    bool ended = false;
    while (p < end) {
        const auto *ff = static_cast<const std::uint8_t *>(std::memchr(p, 0xff, std::size_t(end - p)));
        if (!ff)
            break;
        std::memcpy(out, p, std::size_t(ff - p));
        out += ff - p;
        p = ff + 1;
        while (p < end && *p == 0xff)
            ++p;
        if (p == end)
            break;
        if (*p != 0x00) {
            ended = *p == 0xd9;
            if (!ended)
                return false; // another scan, a restart marker, DNL or damage
            end = ff;
            p = end;
            break;
        }
        *out++ = 0xff;
        ++p;
    }
    if (!ended)
        return false;
    const std::size_t bytes = std::size_t(out - m_bits.data());
    std::memset(out, 0, kTail);
    m_bitCount = std::uint64_t(bytes) * 8;
    const std::uint8_t *data = m_bits.data();
    const std::uint64_t bits = m_bitCount;

    pieceCount = int(std::clamp<std::size_t>(std::size_t(pieceCount), 1, std::max<std::size_t>(1, bytes >> 16)));
    std::vector<Piece> pieces(static_cast<std::size_t>(pieceCount));
    for (int k = 0; k < pieceCount; ++k) {
        pieces[size_t(k)].from = std::uint64_t(bytes * std::size_t(k) / std::size_t(pieceCount)) * 8;
        pieces[size_t(k)].to = k + 1 < pieceCount
                                   ? std::uint64_t(bytes * std::size_t(k + 1) / std::size_t(pieceCount)) * 8
                                   : bits;
    }
    std::atomic<bool> short_{false};
    if (!forEachWatched(
            pieceCount,
            [&](int k) {
                try {
                    parsePiece(tables, data, bits, pieces[size_t(k)]);
                } catch (const std::bad_alloc &) {
                    short_ = true;
                }
            },
            [&](int done) { return !short_ && progress(done, pieceCount); })
        || short_)
        return false;
    if (pieceCount > 1) {
        forRowBands(
            pieceCount - 1, 1,
            [&](int begin, int endPiece) {
                for (int k = begin; k < endPiece; ++k) {
                    try {
                        meetNext(tables, data, bits, pieces[size_t(k)], pieces[size_t(k + 1)]);
                    } catch (const std::bad_alloc &) {
                        pieces[size_t(k)].failed = true;
                    }
                }
            },
            2, pieceCount - 1);
    }

    // The true MCU starts, piece after piece from where the one before met it.
    const std::uint64_t total = std::uint64_t(shape.mcusPerRow) * std::uint64_t(shape.mcuRows);
    std::vector<RowStart> rows(std::size_t(shape.mcuRows) + 1, RowStart{~std::uint64_t(0), {}});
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
            if (total < mcu || total - mcu >= piece.records.size() - first)
                return false; // the data ends before the last MCU
            stop = first + std::size_t(total - mcu);
        } else {
            stop = piece.meet;
        }
        const Record &from = piece.records[first];
        for (const std::uint64_t restart : piece.restarts)
            if (restart > from.bit && restart <= piece.records[stop].bit)
                return false; // a code on the true path did not decode
        for (std::size_t i = first; i <= stop; ++i) {
            const std::uint64_t m = mcu + (i - first);
            if (m > total)
                return false;
            if (m % std::uint64_t(shape.mcusPerRow) != 0 || (i == stop && !last))
                continue;
            RowStart &row = rows[std::size_t(m / std::uint64_t(shape.mcusPerRow))];
            row.bit = piece.records[i].bit;
            for (int c = 0; c < 3; ++c)
                row.dc[size_t(c)] =
                    std::int32_t(dcAt[size_t(c)] + piece.records[i].dc[size_t(c)] - from.dc[size_t(c)]);
        }
        if (!last) {
            for (int c = 0; c < 3; ++c)
                dcAt[size_t(c)] += piece.records[stop].dc[size_t(c)] - from.dc[size_t(c)];
            mcu += stop - first;
            first = piece.meetNext;
        }
    }
    for (const RowStart &row : rows)
        if (row.bit == ~std::uint64_t(0))
            return false;
    m_rows = std::move(rows);
    m_tables = std::move(owned);
    return true;
}

bool EntropySplit::rows(int from, int to, QByteArray &out) const
{
    if (m_rows.empty() || !m_tables || from < 0 || to > m_shape.mcuRows || from >= to)
        return false;
    const Tables &t = *m_tables;
    const RowStart &a = m_rows[size_t(from)];
    const RowStart &b = m_rows[size_t(to)];
    const std::uint8_t *data = m_bits.data();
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
            const Decoder &dc = t.dc[size_t(c)];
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
