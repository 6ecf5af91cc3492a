#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace pictra::imaging::detail {

// One Huffman table as a DHT segment gives it: code counts by length 1..16 (bits[0]
// unused) and the symbols in code order.
struct HuffmanTable
{
    std::array<std::uint8_t, 17> bits{};
    std::array<std::uint8_t, 256> values{};
};

// The shape of one baseline Huffman scan that holds every component of the frame.
struct ScanShape
{
    int mcusPerRow = 0;
    int mcuRows = 0;
    int components = 0; // in the scan, 1..3
    std::vector<int> blockComponent; // the scan component of each block of an MCU, in order
    std::array<HuffmanTable, 3> dc, ac; // by scan component
    // The DC tables the bands are decoded with, when not dc: the file's codes and more
    // (see extendDcTable).
    std::array<HuffmanTable, 3> bandDc;
};

// Adds the DC sizes 0..11 that table has no code for, with codes of 16 bits after its own,
// which keep theirs: a band's first DC values, differences from zero, may need sizes the
// file's differences never do (tables fitted to the image). False, changing nothing,
// when table has every size or no room for the codes.
bool extendDcTable(HuffmanTable &table);

struct SplitState;

// The entropy-coded data of a scan without restart markers, cut at the starts of MCU
// rows. The cut points are found on the worker threads: each piece of the data is parsed
// from its first byte as if an MCU started there, and the parse of the piece before
// carries on past its end until it reaches an MCU start that this parse found too; from
// there both read the same codes. A piece whose start no parse before it reaches, a code
// that does not decode on the true path or data that ends early makes find fail: the
// caller then decodes the file in one piece.
class EntropySplit
{
public:
    // entropy: the stuffed data from the end of the SOS segment on; it ends at the first
    // marker, which must be the end marker (another scan, a restart marker or DNL fail).
    // progress(done, count) runs on the calling thread as the pieces are parsed; when it
    // returns false the search stops and find fails.
    bool find(QByteArrayView entropy, const ScanShape &shape, int pieces,
              const std::function<bool(int done, int count)> &progress);

    // find in steps, for callers that run other work beside the parses: prepare (false
    // when the data cannot be split), parse every piece once (from any thread, at once),
    // then join (false when the parses do not agree).
    bool prepare(QByteArrayView entropy, const ScanShape &shape, int pieces);
    int pieces() const;
    void parse(int piece);
    bool join();

    // The entropy-coded data of MCU rows [from, to) as a decoder of those rows alone
    // reads it: DC predictions starting from zero, byte-stuffed, padded with one bits to
    // a whole byte (no end marker), its first DC values written with the codes of
    // ScanShape::bandDc. False when one of them has no code there.
    bool rows(int from, int to, QByteArray &out) const;

private:
    struct RowStart
    {
        std::uint64_t bit; // in the unstuffed data
        std::array<std::int32_t, 3> dc; // DC value before the row, by scan component
    };

    ScanShape m_shape;
    std::shared_ptr<SplitState> m_state;
    std::vector<RowStart> m_rows; // mcuRows + 1: the last is the end of the last MCU
};

} // namespace pictra::imaging::detail
