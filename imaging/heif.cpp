/*
 * Turns the bytes of a HEIC/HEIF file into a QImage by way of libheif, whose functions are reached
 * through a table that may be absent at run time. Both entry points test for the library, then let
 * checkHeifItems walk the boxes and refuse a file before libheif parses it. decodeHeif decodes the
 * primary image and copies its rows out, reporting progress; decodeHeifAtLeast prefers a thumbnail
 * that covers the wanted box and otherwise hands the same bytes to decodeHeif. BoxReader and
 * BitReader keep a sticky failed flag, so callers can test it after a run of reads. Colour
 * profiles are attached here, not applied.
 */
#include "imaging/heif.h"

#include <QColorSpace>

#include "imaging/files.h"
#include "imaging/pixelmemory.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "imaging/heiflibrary.h"

namespace pictra::imaging::detail {

namespace {

// libheif's functions; the decoders' entry points open the library before any call.
const HeifLibrary &lib()
{
    // heifLibrary() gives null when libheif is not installed, so this dereference relies on the
    // test at the top of decodeHeif and decodeHeifAtLeast.
    return *heifLibrary();
}

Failure noLibrary()
{
    return fail(QStringLiteral("HEIF: libheif is not installed"));
}

// The deleters let unique_ptr release libheif objects on every early return. They go through lib()
// because the library's functions are known only from the table, and unique_ptr does not call them
// for null.
struct ContextDeleter
{
    void operator()(heif_context *c) const { lib().heif_context_free(c); }
};
struct HandleDeleter
{
    // Takes a const handle, so the owners below are declared as unique_ptr to const.
    void operator()(const heif_image_handle *h) const { lib().heif_image_handle_release(h); }
};
struct ImageDeleter
{
    void operator()(const heif_image *i) const { lib().heif_image_release(i); }
};
struct OptionsDeleter
{
    void operator()(heif_decoding_options *o) const { lib().heif_decoding_options_free(o); }
};

// Keeps libheif's own code and text, and flags an allocation error separately so that it can be
// told apart from a broken file. A null message becomes an empty text.
Failure heifFailure(const heif_error &error)
{
    const bool memory = error.code == heif_error_Memory_allocation_error;
    return Failure{QStringLiteral("HEIF: ") + QString::fromUtf8(error.message ? error.message : ""), error.code,
                   memory};
}

// Tile progress, forwarded only when libheif reports it on the thread that asked.
struct TileProgress
{
    // Borrowed; decodeHeif keeps both this struct and the Progress alive until heif_decode_image
    // has returned.
    Progress *progress;
    std::thread::id caller;
    // Set by startProgress; onProgress needs it to turn a step count into a share of the work.
    int total = 0;
};

void startProgress(heif_progress_step, int maxProgress, void *data)
{
    static_cast<TileProgress *>(data)->total = maxProgress;
}

// Maps the steps onto 5 to 90, the range between decodeHeif's reports before and after the decode.
// The callback returns nothing to libheif, so an abort requested meanwhile takes effect at the
// report of 90.
void onProgress(heif_progress_step, int done, void *data)
{
    auto *tiles = static_cast<TileProgress *>(data);
    if (std::this_thread::get_id() == tiles->caller)
        tiles->progress->reportPart(done, tiles->total, 5, 90);
}

// Nothing is left to do: decodeHeif reports 90 itself once the decode returns.
void endProgress(heif_progress_step, void *) {}

// Gives the colour space to attach to the image, or an invalid one when the file names none that
// is handled here. The callers then leave the image untagged, and normalise in files.cpp converts
// only images with a valid space, so such pixels are taken as sRGB already.
QColorSpace colourSpaceOf(const heif_image_handle *handle)
{
    const heif_color_profile_type type = lib().heif_image_handle_get_color_profile_type(handle);
    if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
        // Uninitialized is fine because the buffer is used only after libheif has reported that it
        // filled it.
        QByteArray icc(qsizetype(lib().heif_image_handle_get_raw_color_profile_size(handle)), Qt::Uninitialized);
        if (!icc.isEmpty() && lib().heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
            return QColorSpace::fromIccProfile(icc);
        return {};
    }
    // No ICC profile, so the coded description (nclx) is asked for. On success libheif allocates
    // it and it has to be freed below.
    heif_color_profile_nclx *nclx = nullptr;
    if (lib().heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx)
        return {};
    QColorSpace space;
    // Only Display P3 is recognised: its primaries together with the sRGB transfer curve or an
    // unspecified one. Other combinations leave space invalid.
    if (nclx->color_primaries == heif_color_primaries_SMPTE_EG_432_1
        && (nclx->transfer_characteristics == heif_transfer_characteristic_IEC_61966_2_1
            || nclx->transfer_characteristics == heif_transfer_characteristic_unspecified))
        space = QColorSpace(QColorSpace::DisplayP3);
    lib().heif_nclx_color_profile_free(nclx);
    return space;
}

// Big-endian reads inside one box; a read past its end sets failed and yields 0.
class BoxReader
{
public:
    // begin and end are absolute offsets into data, and end must not lie past its size: read
    // checks against end alone.
    BoxReader(QByteArrayView data, qint64 begin, qint64 end)
        : m_data(data)
        , m_pos(begin)
        , m_end(end)
    {}

    // Reads 0 to 8 bytes, most significant first: 00 00 01 2C gives 300. Zero bytes yield 0
    // without failing, which the optional fields of iloc depend on. A failure moves to the end, so
    // later reads of one byte or more fail too and a loop over a false count stops.
    quint64 read(int bytes)
    {
        if (bytes < 0 || bytes > 8 || m_end - m_pos < bytes) {
            m_failed = true;
            m_pos = m_end;
            return 0;
        }
        quint64 value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | uchar(m_data[m_pos + i]);
        m_pos += bytes;
        return value;
    }
    // A negative or too long skip fails like a read past the end, leaving the position at the end.
    void skip(qint64 bytes) { m_pos = bytes >= 0 && m_end - m_pos >= bytes ? m_pos + bytes : (m_failed = true, m_end); }
    qint64 pos() const { return m_pos; }
    qint64 left() const { return m_end - m_pos; }
    bool failed() const { return m_failed; }

private:
    QByteArrayView m_data;
    qint64 m_pos, m_end;
    bool m_failed = false;
};

// One box found by childBoxes, with its payload as absolute offsets into the data it was found in,
// so nested walks and readers can use them as they are.
struct Box
{
    quint32 type = 0;
    qint64 begin = 0; // the payload
    qint64 end = 0;
};

// Packs a four-letter type as BoxReader reads it, big-endian, so the two compare directly: "meta"
// is 0x6d657461. The array of five is the four letters and the closing zero.
constexpr quint32 fourCc(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
           | uchar(name[3]);
}

// The boxes between begin and end; false when one does not fit.
bool childBoxes(QByteArrayView data, qint64 begin, qint64 end, QList<Box> &boxes)
{
    // Fewer than 8 bytes left cannot hold a box header; such a tail is ignored and does not count
    // as an error.
    while (end - begin >= 8) {
        BoxReader r(data, begin, end);
        quint64 size = r.read(4);
        const quint32 type = quint32(r.read(4));
        // A size of 1 announces a 64-bit size after the type, and 0 a box that runs to the end of
        // its parent.
        if (size == 1)
            size = r.read(8);
        else if (size == 0)
            size = quint64(end - begin);
        // The size counts the header, so it must be at least the 8 or 16 bytes just read. That
        // also makes each round advance; a smaller size could loop for ever.
        if (r.failed() || size < quint64(r.pos() - begin) || size > quint64(end - begin))
            return false;
        // Boxes found before a misfit stay in the list even when false is returned later.
        boxes.append({type, r.pos(), begin + qint64(size)});
        begin += qint64(size);
    }
    return true;
}

// The first box of the type, or null. The pointer goes into the list and is valid only while the
// list is not changed.
const Box *findBox(const QList<Box> &boxes, quint32 type)
{
    for (const Box &box : boxes) {
        if (box.type == type)
            return &box;
    }
    return nullptr;
}

// The coded picture size of an HEVC sequence parameter set (a NAL unit with its header).
struct CodedSize
{
    qint64 width = 0, height = 0;
};

// Reads bits from the most significant end of each byte, as HEVC headers are coded. It takes the
// bytes with the emulation prevention already removed.
class BitReader
{
public:
    explicit BitReader(QByteArray rbsp)
        : m_rbsp(std::move(rbsp))
    {}
    // n may exceed 32: the older bits are shifted out, so a long call such as bits(88) serves as a
    // skip.
    quint32 bits(int n)
    {
        quint32 value = 0;
        for (int i = 0; i < n; ++i) {
            if (m_pos >= qint64(m_rbsp.size()) * 8) {
                m_failed = true;
                return 0;
            }
            // At bit position 10 this takes byte 1 and shifts it right by 5, which gives the third
            // bit from the top.
            value = value << 1 | ((uchar(m_rbsp[m_pos / 8]) >> (7 - m_pos % 8)) & 1);
            ++m_pos;
        }
        return value;
    }
    // An unsigned Exp-Golomb number: count the zeros before the first 1, then read that many bits
    // more. 00101 has two zeros and the rest 01, so it gives 4 - 1 + 1 = 4.
    quint64 ue()
    {
        int zeros = 0;
        while (bits(1) == 0) {
            // Past the end bits(1) keeps returning 0, so the failed test is what ends the loop
            // there. The limit of 32 zeros keeps the shift below within 64 bits.
            if (m_failed || ++zeros > 32) {
                m_failed = true;
                return 0;
            }
        }
        return (quint64(1) << zeros) - 1 + bits(zeros);
    }
    bool failed() const { return m_failed; }

private:
    QByteArray m_rbsp;
    qint64 m_pos = 0;
    bool m_failed = false;
};

// Walks the set only as far as the picture size, since the fields before it vary in length and
// cannot be jumped over. The result is the coded size, before any cropping, and nullopt when the
// data ends too soon or a number is too long.
std::optional<CodedSize> spsCodedSize(QByteArrayView nal)
{
    QByteArray rbsp; // without the emulation prevention bytes
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (const char c : nal) {
        // A 3 after two zeros was put in by the encoder and is not content: 00 00 03 01 becomes 00
        // 00 01. The count restarts, so a following 00 00 03 is shortened as well.
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        rbsp.append(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    BitReader r(rbsp);
    r.bits(16); // NAL unit header
    r.bits(4); // video parameter set
    // A 3-bit field, so at most 7, which fits the arrays of 8 below.
    const int subLayers = int(r.bits(3));
    r.bits(1);
    r.bits(88 + 8); // general profile, tier and level
    bool profile[8] = {}, level[8] = {};
    for (int i = 0; i < subLayers; ++i) {
        profile[i] = r.bits(1);
        level[i] = r.bits(1);
    }
    // The flag pairs are padded to eight pairs when there are any: 3 sub-layers take 6 bits of
    // flags and 10 of padding.
    if (subLayers > 0)
        r.bits(2 * (8 - subLayers));
    // The flags for all sub-layers come first and their data after, hence the second loop; a part
    // is present only where its flag is set.
    for (int i = 0; i < subLayers; ++i) {
        if (profile[i])
            r.bits(88);
        if (level[i])
            r.bits(8);
    }
    r.ue(); // sequence parameter set id
    // Chroma format 3 (4:4:4) carries one more bit. Leaving it unread would shift the sizes that
    // follow.
    if (r.ue() == 3)
        r.bits(1); // separate colour planes
    CodedSize size;
    size.width = qint64(r.ue());
    size.height = qint64(r.ue());
    // A single test is enough, because the flag stays set once any read above has failed.
    if (r.failed())
        return std::nullopt;
    return size;
}

// What a HEIF file's image items ask the decoders for, checked before libheif sees the
// file: libheif bounds the declared size (ispe) only, while the HEVC decoder builds
// pictures of the size its parameter sets give, which may be any. Every HEVC-coded item
// must code a picture within its declared size (give or take one coding block) and the
// accepted number of pixels, grids and overlays must stay within theirs. AV1-coded
// items are refused: their decoder has no such check here. Files too broken for this
// walk are left to libheif, which refuses them.
QString checkHeifItems(QByteArrayView data)
{
    QList<Box> top;
    // The result is not needed: the boxes ahead of a misfit are still searched for meta, and
    // without one the file is left to libheif.
    childBoxes(data, 0, data.size(), top);
    const Box *meta = findBox(top, fourCc("meta"));
    if (!meta)
        return {};
    QList<Box> metaBoxes;
    // meta starts with 4 bytes of version and flags before its child boxes.
    if (meta->end - meta->begin < 4 || !childBoxes(data, meta->begin + 4, meta->end, metaBoxes))
        return QStringLiteral("HEIF: bad box structure");

    // What the walk gathers about one item from three boxes: its type from iinf, its place from
    // iloc, its properties from ipma.
    struct Item
    {
        quint32 type = 0;
        QList<std::pair<qint64, qint64>> extents; // file offset and length
        bool inIdat = false;
        QList<int> properties; // 1-based indices into ipco
    };
    // Keyed by item id. Each of the three boxes creates missing entries; an item that iinf never
    // names keeps type 0 and matches none of the types tested below.
    std::map<quint32, Item> items;

    if (const Box *iinf = findBox(metaBoxes, fourCc("iinf"))) {
        BoxReader r(data, iinf->begin, iinf->end);
        const int version = int(r.read(1));
        r.skip(3);
        // The entry count, 2 bytes in version 0 and 4 after that. It is read only to get past it,
        // as the entries are boxes and run to the end of iinf.
        r.read(version == 0 ? 2 : 4);
        QList<Box> entries;
        if (r.failed() || !childBoxes(data, r.pos(), iinf->end, entries))
            return QStringLiteral("HEIF: bad item list");
        for (const Box &infe : entries) {
            if (infe.type != fourCc("infe"))
                continue;
            BoxReader e(data, infe.begin, infe.end);
            const int infeVersion = int(e.read(1));
            e.skip(3);
            // Entries before version 2 have no four-letter item type to check.
            if (infeVersion < 2)
                continue;
            const quint32 id = quint32(e.read(infeVersion == 2 ? 2 : 4));
            e.read(2); // protection
            const quint32 type = quint32(e.read(4));
            if (!e.failed())
                items[id].type = type;
        }
    }

    if (const Box *iloc = findBox(metaBoxes, fourCc("iloc"))) {
        BoxReader r(data, iloc->begin, iloc->end);
        const int version = int(r.read(1));
        r.skip(3);
        const int sizes = int(r.read(1)), more = int(r.read(1));
        // Field widths packed as half bytes: 0x44 means offsets and lengths of 4 bytes each. A
        // width of 0 means that the field is absent and reads as 0; one above 8 makes read fail.
        const int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
        const int indexSize = version >= 1 ? more & 15 : 0;
        const quint64 count = r.read(version < 2 ? 2 : 4);
        // count comes from the file and may be huge, but each round reads at least 6 bytes, so the
        // reader fails once the box is used up.
        for (quint64 i = 0; i < count && !r.failed(); ++i) {
            const quint32 id = quint32(r.read(version < 2 ? 2 : 4));
            const int method = version >= 1 ? int(r.read(2) & 15) : 0;
            r.read(2); // data reference
            const quint64 base = r.read(baseSize);
            const quint64 extents = r.read(2);
            Item &item = items[id];
            // Method 1 counts offsets from the payload of idat; method 0 counts them from the
            // start of the file.
            item.inIdat = method == 1;
            for (quint64 k = 0; k < extents && !r.failed(); ++k) {
                r.read(indexSize);
                const quint64 offset = base + r.read(offsetSize);
                const quint64 length = r.read(lengthSize);
                if (method <= 1)
                    item.extents.append({qint64(qMin<quint64>(offset, quint64(data.size()))),
                                         qint64(qMin<quint64>(length, quint64(data.size())))});
            }
        }
        if (r.failed())
            return QStringLiteral("HEIF: bad item locations");
    }

    QList<Box> properties;
    if (const Box *iprp = findBox(metaBoxes, fourCc("iprp"))) {
        QList<Box> iprpBoxes;
        if (!childBoxes(data, iprp->begin, iprp->end, iprpBoxes))
            return QStringLiteral("HEIF: bad item properties");
        if (const Box *ipco = findBox(iprpBoxes, fourCc("ipco"));
            ipco && !childBoxes(data, ipco->begin, ipco->end, properties))
            return QStringLiteral("HEIF: bad item properties");
        for (const Box &ipma : iprpBoxes) {
            if (ipma.type != fourCc("ipma"))
                continue;
            BoxReader r(data, ipma.begin, ipma.end);
            const int version = int(r.read(1));
            r.read(2);
            // The lowest flag bit selects property indices of 15 bits instead of 7. The top bit of
            // each entry is a marker and is masked off: 0x83 is property 3.
            const bool wide = r.read(1) & 1;
            const quint64 count = r.read(4);
            for (quint64 i = 0; i < count && !r.failed(); ++i) {
                const quint32 id = quint32(r.read(version < 1 ? 2 : 4));
                const int associations = int(r.read(1));
                for (int a = 0; a < associations && !r.failed(); ++a)
                    items[id].properties.append(wide ? int(r.read(2) & 0x7fff) : int(r.read(1) & 0x7f));
            }
            if (r.failed())
                return QStringLiteral("HEIF: bad item properties");
        }
    }
    // Null when there is no such box. It points into metaBoxes, which is not changed from here on.
    const Box *idat = findBox(metaBoxes, fourCc("idat"));

    // The bytes of an item, from the file or the item data box.
    const auto itemBytes = [&](const Item &item) {
        QByteArray bytes;
        for (const auto &[offset, length] : item.extents) {
            qint64 from = offset, to;
            if (item.inIdat) {
                if (!idat)
                    break;
                // idat->begin is already an absolute offset: with a payload at 500, an extent at 8
                // starts at byte 508.
                from = idat->begin + offset;
                to = length == 0 ? idat->end : qMin(idat->end, from + length);
            } else {
                to = length == 0 ? data.size() : qMin<qint64>(data.size(), from + length);
            }
            if (from < 0 || from >= to || to > data.size())
                continue;
            bytes.append(data.sliced(from, to - from));
        }
        return bytes;
    };

    const QString tooLarge = QStringLiteral("HEIF: coded picture larger than the declared image");
    for (const auto &[id, item] : items) {
        if (item.type == fourCc("av01"))
            return QStringLiteral("HEIF: AV1-coded images are not read");
        qint64 declaredWidth = 0, declaredHeight = 0;
        const Box *config = nullptr;
        for (const int index : item.properties) {
            // Index 0 stands for no property. An index past the list is passed over as well, which
            // keeps the access below in range.
            if (index <= 0 || index > properties.size())
                continue;
            const Box &property = properties[index - 1];
            if (property.type == fourCc("ispe")) {
                BoxReader r(data, property.begin, property.end);
                r.skip(4);
                // Width and height as declared, behind 4 bytes of version and flags.
                declaredWidth = qint64(r.read(4));
                declaredHeight = qint64(r.read(4));
            } else if (property.type == fourCc("hvcC")) {
                config = &property;
            }
        }
        // Tests a picture of w x h against the accepted pixels and the declared size. With a slack
        // of 64, a picture coded 1920 x 1088 passes for a declared 1920 x 1080, as 1088 is not
        // above 1144.
        const auto withinDeclared = [&](qint64 w, qint64 h, qint64 slack) {
            // Each side is bounded first, so that the product of the two cannot overflow.
            if (w > kMaxPixels || h > kMaxPixels || w * h > kMaxPixels)
                return false;
            // A grid or overlay without a declared size is bounded by the accepted pixels.
            // Writers disagree on whether the declared size is taken before or after a
            // turn, so either way round is accepted.
            return declaredWidth <= 0 || (w <= declaredWidth + slack && h <= declaredHeight + slack)
                   || (w <= declaredHeight + slack && h <= declaredWidth + slack);
        };

        // Grids and overlays hold no coded picture, only a small header with the output size, so
        // no slack is given.
        if (item.type == fourCc("grid") || item.type == fourCc("iovl")) {
            const QByteArray bytes = itemBytes(item);
            BoxReader r(bytes, 0, bytes.size());
            r.read(1);
            // The flag bit tells whether the output width and height take 4 bytes each or 2.
            const bool wide = r.read(1) & 1;
            r.skip(item.type == fourCc("grid") ? 2 : 8); // rows and columns, or the fill colour
            const qint64 w = qint64(r.read(wide ? 4 : 2)), h = qint64(r.read(wide ? 4 : 2));
            if (!r.failed() && !withinDeclared(w, h, 0))
                return tooLarge;
            continue;
        }
        if (item.type != fourCc("hvc1"))
            continue;
        // Has to come before the size tests: withinDeclared lets a picture without a declared
        // width through on its pixel count alone.
        if (declaredWidth <= 0 || declaredHeight <= 0)
            return QStringLiteral("HEIF: image without a declared size");

        // Views into data and into coded below, so both must stay unchanged until the last loop
        // over them is done.
        QList<QByteArrayView> parameterSets;
        int lengthSize = 4;
        if (config) {
            BoxReader r(data, config->begin, config->end);
            // Past the fixed part of the HEVC configuration; the low two bits of the next byte
            // hold the NAL length size less one, so 3 means 4 bytes.
            r.skip(21);
            lengthSize = int(r.read(1) & 3) + 1;
            const int arrays = int(r.read(1));
            // The decoder is given every unit of every array, whatever type the array
            // names: a unit is taken by the type in its own header.
            for (int a = 0; a < arrays && !r.failed(); ++a) {
                r.read(1); // the array's type
                const int count = int(r.read(2));
                for (int n = 0; n < count && !r.failed(); ++n) {
                    const qint64 length = qint64(r.read(2));
                    const qint64 at = r.pos();
                    r.skip(length);
                    // The unit type is the six bits below the top bit of its first byte, and 33 is
                    // a sequence parameter set: 0x42 >> 1 is 33. Testing failed() first keeps the
                    // index inside data.
                    if (!r.failed() && length > 0 && ((uchar(data[at]) >> 1) & 0x3f) == 33)
                        parameterSets.append(data.sliced(at, length));
                }
            }
        }
        // Parameter sets may also come with the coded data. libheif takes its NAL unit
        // lengths as 4 bytes whatever the configuration says, so both ways are walked.
        const QByteArray coded = itemBytes(item);
        for (const int size : {lengthSize, 4}) {
            for (qint64 at = 0; at + size <= coded.size();) {
                BoxReader r(coded, at, coded.size());
                const qint64 length = qint64(r.read(size));
                at += size;
                // A length that does not fit ends this walk without an error, because one of the
                // two length sizes tried may simply not be the one in use.
                if (length <= 0 || length > coded.size() - at)
                    break;
                if (((uchar(coded[at]) >> 1) & 0x3f) == 33)
                    parameterSets.append(QByteArrayView(coded).sliced(at, length));
                at += length;
            }
            // When the configuration also says 4, the second pass would only repeat the first.
            if (size == 4)
                break;
        }
        for (const QByteArrayView sps : parameterSets) {
            // Every set found must pass, not just the first, since any of them may be the one a
            // picture refers to.
            const std::optional<CodedSize> size = spsCodedSize(sps);
            if (!size)
                return QStringLiteral("HEIF: unreadable parameter set");
            // Coded pictures are whole coding blocks of up to 64 x 64.
            if (!withinDeclared(size->width, size->height, 64))
                return tooLarge;
        }
    }
    return {};
}

} // namespace

// Decodes the primary image whole, with the file's turns and crops applied. data must stay alive
// for the call; the result is RGB32, or one of the ARGB32 formats when the image has alpha, and
// carries its colour space when one was recognised. Progress runs 5 to 99, and the caller reports
// the rest.
Result<QImage> decodeHeif(QByteArrayView data, Progress &progress)
{
    if (!heifLibrary())
        return noLibrary();
    static std::once_flag initialised;
    // Once for this function, from whichever thread comes first; the others wait for it.
    // decodeHeifAtLeast has a flag of its own, so a process may call heif_init twice, which
    // libheif allows.
    std::call_once(initialised, [] { lib().heif_init(nullptr); });

    // Must stay ahead of the context: the point is to refuse a file before libheif gets any of it.
    if (const QString problem = checkHeifItems(data); !problem.isEmpty())
        return fail(problem);

    std::unique_ptr<heif_context, ContextDeleter> context(lib().heif_context_alloc());
    if (!context)
        return outOfMemoryFailure();
    // libheif's own bound on each side of a declared image (no photo comes near it).
    lib().heif_context_set_maximum_image_size_limit(context.get(), 32768);
    // libheif keeps pointing into data, which is why the context must not outlive this call.
    heif_error error =
        lib().heif_context_read_from_memory_without_copy(context.get(), data.data(), size_t(data.size()), nullptr);
    if (error.code != heif_error_Ok)
        return heifFailure(error);

    heif_image_handle *rawHandle = nullptr;
    error = lib().heif_context_get_primary_image_handle(context.get(), &rawHandle);
    if (error.code != heif_error_Ok)
        return heifFailure(error);
    // Declared after the context and so released before it.
    std::unique_ptr<const heif_image_handle, HandleDeleter> handle(rawHandle);

    const qint64 width = lib().heif_image_handle_get_width(handle.get());
    const qint64 height = lib().heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0)
        return fail(QStringLiteral("HEIF: bad size"));
    if (width * height > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    if (!progress.report(5))
        return abortedFailure();

    const bool alpha = lib().heif_image_handle_has_alpha_channel(handle.get());
    const bool premultiplied = alpha && lib().heif_image_handle_is_premultiplied_alpha(handle.get());
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(lib().heif_decoding_options_alloc());
    TileProgress tiles{&progress, std::this_thread::get_id()};
    // Turns and crops are applied by libheif. The handle's width and height are given after them
    // as well, which the size comparison below relies on.
    options->ignore_transformations = 0;
    options->start_progress = startProgress;
    options->on_progress = onProgress;
    options->end_progress = endProgress;
    options->progress_user_data = &tiles;
    // Deeper images come out at 8 bits a channel; the copy loop takes one byte for each.
    options->convert_hdr_to_8bit = 1;

    // RGBA is asked for only when the image has alpha, so the copy loop knows the pixel size, 3 or
    // 4 bytes, from alpha alone.
    heif_image *rawImage = nullptr;
    error = lib().heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    if (error.code != heif_error_Ok)
        return heifFailure(error);
    std::unique_ptr<const heif_image, ImageDeleter> decoded(rawImage);
    if (!progress.report(90))
        return abortedFailure();

    int stride = 0;
    const uint8_t *plane = lib().heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int outWidth = lib().heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int outHeight = lib().heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || outWidth <= 0 || outHeight <= 0 || qint64(outWidth) * outHeight > kMaxPixels)
        return fail(QStringLiteral("HEIF: no pixels"));
    // The decoder's picture, cropped and turned, is the image the file declares.
    if (outWidth != width || outHeight != height)
        return fail(QStringLiteral("HEIF: decoded size differs from the declared one"));

    // The bytes are copied as they are, so the format has to say whether the colours are already
    // multiplied by alpha. flattenOntoWhite in files.cpp converts to straight alpha from that
    // label.
    QImage image = !alpha ? newRgb32Image(outWidth, outHeight, Pixels::WrittenWhole)
                          : QImage(outWidth, outHeight,
                                   premultiplied ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32);
    if (image.isNull())
        return outOfMemoryFailure();
    for (int y = 0; y < outHeight; ++y) {
        // Rows are stride bytes apart, which may be more than the pixels need, so each row starts
        // from the plane and not from the end of the last one.
        const uint8_t *in = plane + qsizetype(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        if (alpha) {
            for (int x = 0; x < outWidth; ++x, in += 4)
                out[x] = qRgba(in[0], in[1], in[2], in[3]);
        } else {
            for (int x = 0; x < outWidth; ++x, in += 3)
                out[x] = qRgb(in[0], in[1], in[2]);
        }
        if (!progress.reportPart(y + 1, outHeight, 90, 99))
            return abortedFailure();
    }
    const QColorSpace space = colourSpaceOf(handle.get());
    if (space.isValid())
        image.setColorSpace(space);
    return image;
}

// Gives a picture at least as large as atLeast for showing. Whenever there is no usable thumbnail
// it runs decodeHeif on the same bytes, which starts over with a context of its own.
Result<QImage> decodeHeifAtLeast(QByteArrayView data, QSize atLeast, Progress &progress)
{
    if (!heifLibrary())
        return noLibrary();
    static std::once_flag initialised;
    std::call_once(initialised, [] { lib().heif_init(nullptr); });

    if (const QString problem = checkHeifItems(data); !problem.isEmpty())
        return fail(problem);
    std::unique_ptr<heif_context, ContextDeleter> context(lib().heif_context_alloc());
    if (context)
        lib().heif_context_set_maximum_image_size_limit(context.get(), 32768);
    heif_image_handle *rawHandle = nullptr;
    // A failure here is not reported from this place: decodeHeif repeats the steps and returns the
    // reason.
    if (!context
        || lib().heif_context_read_from_memory_without_copy(context.get(), data.data(), size_t(data.size()), nullptr)
                   .code
               != heif_error_Ok
        || lib().heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok)
        return decodeHeif(data, progress);
    std::unique_ptr<const heif_image_handle, HandleDeleter> primary(rawHandle);

    // The smallest thumbnail that covers the box; sizes are as shown (turns applied).
    const int count = lib().heif_image_handle_get_number_of_thumbnails(primary.get());
    // A negative count would turn into a huge size, so it is raised to 0 and leaves the loop with
    // nothing to do.
    std::vector<heif_item_id> ids(size_t(std::max(0, count)));
    if (count > 0)
        lib().heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), ids.data(), count);
    std::unique_ptr<const heif_image_handle, HandleDeleter> best;
    qint64 bestPixels = 0;
    for (const heif_item_id id : ids) {
        heif_image_handle *raw = nullptr;
        if (lib().heif_image_handle_get_thumbnail(primary.get(), id, &raw).code != heif_error_Ok)
            continue;
        std::unique_ptr<const heif_image_handle, HandleDeleter> thumb(raw);
        const int w = lib().heif_image_handle_get_width(thumb.get()),
                  h = lib().heif_image_handle_get_height(thumb.get());
        const bool covers = w >= atLeast.width() && h >= atLeast.height();
        // For a box of 200 x 150 and thumbnails of 160 x 120, 320 x 240 and 640 x 480, the first
        // does not cover it, the second is taken with 76,800 pixels, and the third is not smaller.
        if (covers && qint64(w) * h <= kMaxPixels && (!best || qint64(w) * h < bestPixels)) {
            bestPixels = qint64(w) * h;
            // The move releases the handle held before; a thumbnail not taken is released at the
            // end of its round.
            best = std::move(thumb);
        }
    }
    if (!best)
        return decodeHeif(data, progress);

    heif_image *rawImage = nullptr;
    if (lib().heif_decode_image(best.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code
        != heif_error_Ok)
        return decodeHeif(data, progress);
    std::unique_ptr<const heif_image, ImageDeleter> decoded(rawImage);
    int stride = 0;
    const uint8_t *plane = lib().heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int width = lib().heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = lib().heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0)
        return decodeHeif(data, progress);
    if (width != lib().heif_image_handle_get_width(best.get())
        || height != lib().heif_image_handle_get_height(best.get()))
        return fail(QStringLiteral("HEIF: decoded size differs from the declared one"));
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return outOfMemoryFailure();
    for (int y = 0; y < height; ++y) {
        const uint8_t *in = plane + qsizetype(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x, in += 3)
            out[x] = qRgb(in[0], in[1], in[2]);
    }
    // The profile is read from the primary image, not from the thumbnail's handle.
    const QColorSpace space = colourSpaceOf(primary.get());
    if (space.isValid())
        image.setColorSpace(space);
    return image;
}

} // namespace pictra::imaging::detail
