#include "imaging/jpegcodec.h"

#include <QColorSpace>
#include <QTransform>
#include <QtEndian>

#include "imaging/atomicfile.h"
#include "imaging/files.h"
#include "imaging/jpegsplit.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace pictra::imaging::detail {

namespace {

// Scans beyond this in a progressive file make every later scan re-walk the whole
// coefficient buffer for nothing; real files have about ten.
constexpr int kMaxScans = 500;

// Rows handed to libjpeg per call.
constexpr int kBandRows = 16;

// libjpeg keeps pixels as 32-bit words in QImage's order: B, G, R, X in memory on
// little-endian machines.
constexpr J_COLOR_SPACE kDecodeSpace = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRA : JCS_EXT_ARGB;
constexpr J_COLOR_SPACE kEncodeSpace = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;

struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool aborted;
};

[[noreturn]] void errorExit(j_common_ptr cinfo)
{
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings about lost data end the decode: libjpeg would paint the missing part grey.
void emitMessage(j_common_ptr cinfo, int level)
{
    if (level >= 0)
        return;
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
        errorExit(cinfo);
    default:
        cinfo->err->num_warnings++;
        break;
    }
}

void outputMessage(j_common_ptr) {}

void initErrors(ErrorManager &err)
{
    jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.emit_message = emitMessage;
    err.pub.output_message = outputMessage;
    err.message[0] = '\0';
    err.aborted = false;
}

// Reads from one block of memory, or from a few in turn (a strip: its header, its
// entropy-coded data, the end marker). Running out of data is an error, except after
// the last scanline, where only the end marker can be missing.
struct Source
{
    jpeg_source_mgr pub;
    bool endMayBeMissing;
    const QByteArrayView *more = nullptr; // blocks after the first
    int moreLeft = 0;
};

const JOCTET kEndMarker[2] = {0xff, JPEG_EOI};

void initSource(j_decompress_ptr) {}

boolean fillInputBuffer(j_decompress_ptr cinfo)
{
    auto *src = reinterpret_cast<Source *>(cinfo->src);
    if (src->moreLeft > 0) {
        src->pub.next_input_byte = reinterpret_cast<const JOCTET *>(src->more->data());
        src->pub.bytes_in_buffer = size_t(src->more->size());
        ++src->more;
        --src->moreLeft;
        return TRUE;
    }
    if (!src->endMayBeMissing)
        ERREXIT(cinfo, JERR_INPUT_EOF);
    src->pub.next_input_byte = kEndMarker;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void skipInputData(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *src = cinfo->src;
    while (count > 0) {
        if (size_t(count) <= src->bytes_in_buffer) {
            src->next_input_byte += count;
            src->bytes_in_buffer -= size_t(count);
            return;
        }
        count -= long(src->bytes_in_buffer);
        src->bytes_in_buffer = 0;
        fillInputBuffer(cinfo);
    }
}

void termSource(j_decompress_ptr) {}

struct Monitor
{
    jpeg_progress_mgr pub;
    Progress *progress;
    int from;
    int to;
};

void monitorProgress(j_common_ptr cinfo)
{
    auto *mon = reinterpret_cast<Monitor *>(cinfo->progress);
    auto *err = reinterpret_cast<ErrorManager *>(cinfo->err);
    if (cinfo->is_decompressor) {
        auto *dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
        if (dinfo->progressive_mode && dinfo->input_scan_number > kMaxScans) {
            std::snprintf(err->message, sizeof err->message, "too many progressive scans");
            std::longjmp(err->jump, 1);
        }
    }
    const jpeg_progress_mgr &p = mon->pub;
    if (p.total_passes <= 0 || p.pass_limit <= 0)
        return;
    const long long done = (long long)p.completed_passes * p.pass_limit + p.pass_counter;
    const long long total = (long long)p.total_passes * p.pass_limit;
    if (!mon->progress->reportPart(qMin(done, total), total, mon->from, mon->to)) {
        err->aborted = true;
        std::longjmp(err->jump, 1);
    }
}

// How a file written in restart intervals of whole MCU rows decodes in strips, one
// interval each, on the worker threads: count 0 when it does not.
struct StripPlan
{
    int count = 0;
    int rows = 0; // image rows a strip
    int width = 0, height = 0;
    int scale = 1; // decoded at 1/scale of each side
    qsizetype sof = -1; // offset of the SOF segment
    qsizetype dri = -1; // offset of the DRI segment that gives the interval
    qsizetype scan = -1; // first byte of entropy-coded data, after the SOS segment
    std::vector<qsizetype> starts; // entropy data of strip i: [starts[i], ends[i])
    std::vector<qsizetype> ends;
};

// Where the segments up to the first scan lie: the one SOF (baseline or extended
// Huffman), the DRI if there is one, and the first byte after the SOS segment.
struct HeaderLayout
{
    bool ok = false;
    qsizetype sof = -1;
    qsizetype dri = -1;
    qsizetype sos = -1;
    qsizetype scan = -1;
};

HeaderLayout headerLayout(QByteArrayView data)
{
    HeaderLayout layout;
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();
    qsizetype at = 2;
    int frames = 0;
    for (;;) {
        if (at + 4 > size || p[at] != 0xff)
            return {};
        const int marker = p[at + 1];
        if (marker == 0xff) {
            ++at; // fill byte
            continue;
        }
        const qsizetype length = (qsizetype(p[at + 2]) << 8) | p[at + 3];
        if (length < 2 || at + 2 + length > size)
            return {};
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            if (marker != 0xc0 && marker != 0xc1)
                return {};
            layout.sof = at;
            ++frames;
        }
        if (marker == 0xdd) {
            if (length != 4)
                return {};
            layout.dri = at;
        }
        if (marker == 0xda) {
            layout.sos = at;
            layout.scan = at + 2 + length;
            break;
        }
        at += 2 + length;
    }
    layout.ok = frames == 1 && layout.sof + 9 <= layout.scan;
    return layout;
}

// How a file of one baseline scan without restart markers decodes in bands of MCU rows
// on the worker threads: the cut points found in its entropy data (EntropySplit), each
// band decoded as a JPEG of its own. Where chroma is upsampled vertically a band takes
// one MCU row more on each side, whose rows it decodes only for the smoothing of the
// rows at its edges, so that every row it keeps is the whole decode's.
struct SplitPlan
{
    ScanShape shape;
    int rowHeight = 0; // image rows an MCU row
    bool overlap = false;
    int bands = 0;
    int width = 0, height = 0;
    int scale = 1;
    qsizetype sof = -1;
    qsizetype sos = -1;
    qsizetype scan = -1;
    QByteArray tables; // a DHT segment of the extended DC tables, put before the SOS segment
};

// The plan for a file whose header libjpeg has read; bands 0 when it does not serve.
SplitPlan planSplit(j_decompress_ptr cinfo, QByteArrayView data)
{
    SplitPlan plan;
    const int components = cinfo->num_components;
    const bool colours = components == 3 && cinfo->jpeg_color_space == JCS_YCbCr;
    const bool grey = components == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE;
    // The parses read the codes once more: on two threads the whole takes as long as one
    // decode in one piece.
    if (cinfo->progressive_mode || cinfo->arith_code || cinfo->restart_interval != 0 || !(colours || grey)
        || cinfo->comps_in_scan != components || workerThreads() < 3
        || qint64(cinfo->image_width) * cinfo->image_height < (qint64(1) << 20))
        return {};
    const HeaderLayout layout = headerLayout(data);
    if (!layout.ok)
        return {};
    const int maxH = cinfo->max_h_samp_factor, maxV = cinfo->max_v_samp_factor;
    ScanShape &shape = plan.shape;
    shape.components = components;
    if (grey) {
        shape.mcusPerRow = int((cinfo->image_width + 7) / 8);
        shape.mcuRows = int((cinfo->image_height + 7) / 8);
        shape.blockComponent = {0};
        plan.rowHeight = 8;
    } else {
        plan.rowHeight = 8 * maxV;
        shape.mcusPerRow = int((cinfo->image_width + unsigned(8 * maxH) - 1) / unsigned(8 * maxH));
        shape.mcuRows = int((cinfo->image_height + unsigned(plan.rowHeight) - 1) / unsigned(plan.rowHeight));
    }
    std::array<bool, NUM_HUFF_TBLS> extended{};
    QByteArray tables; // the bodies of the extended tables
    for (int i = 0; i < components; ++i) {
        const jpeg_component_info *comp = cinfo->cur_comp_info[i];
        if (!comp || comp->dc_tbl_no < 0 || comp->dc_tbl_no >= NUM_HUFF_TBLS || comp->ac_tbl_no < 0
            || comp->ac_tbl_no >= NUM_HUFF_TBLS)
            return {};
        const JHUFF_TBL *dc = cinfo->dc_huff_tbl_ptrs[comp->dc_tbl_no];
        const JHUFF_TBL *ac = cinfo->ac_huff_tbl_ptrs[comp->ac_tbl_no];
        if (!dc || !ac)
            return {};
        std::copy(std::begin(dc->bits), std::end(dc->bits), shape.dc[size_t(i)].bits.begin());
        std::copy(std::begin(dc->huffval), std::end(dc->huffval), shape.dc[size_t(i)].values.begin());
        std::copy(std::begin(ac->bits), std::end(ac->bits), shape.ac[size_t(i)].bits.begin());
        std::copy(std::begin(ac->huffval), std::end(ac->huffval), shape.ac[size_t(i)].values.begin());
        shape.bandDc[size_t(i)] = shape.dc[size_t(i)];
        if (extendDcTable(shape.bandDc[size_t(i)]) && !extended[size_t(comp->dc_tbl_no)]) {
            extended[size_t(comp->dc_tbl_no)] = true;
            const HuffmanTable &table = shape.bandDc[size_t(i)];
            tables.append(char(comp->dc_tbl_no));
            int count = 0;
            for (int l = 1; l <= 16; ++l) {
                tables.append(char(table.bits[size_t(l)]));
                count += table.bits[size_t(l)];
            }
            tables.append(reinterpret_cast<const char *>(table.values.data()), count);
        }
        if (!grey) {
            for (int b = 0; b < comp->h_samp_factor * comp->v_samp_factor; ++b)
                shape.blockComponent.push_back(i);
            if (comp->v_samp_factor != maxV)
                plan.overlap = true;
        }
    }
    if (shape.blockComponent.size() > 10)
        return {};
    // The first band beside the parses, then two a thread (an overlapping band decodes two
    // rows more); the first keeps half a band's rows (see bandRows).
    const int perBand = plan.overlap ? 6 : 2;
    plan.bands = std::min(2 * workerThreads() + 1, shape.mcuRows / perBand);
    if (plan.bands < 2)
        return {};
    plan.width = int(cinfo->image_width);
    plan.height = int(cinfo->image_height);
    plan.sof = layout.sof;
    plan.sos = layout.sos;
    plan.scan = layout.scan;
    if (!tables.isEmpty()) {
        const int length = int(tables.size()) + 2;
        plan.tables = QByteArray("\xff\xc4", 2) + char(length >> 8) + char(length & 0xff) + tables;
    }
    return plan;
}

struct DecodeState
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    Source src;
    Monitor monitor;
    QImage image;
    int orientation = 1;
    QByteArray icc;
    bool tooLarge = false;
    bool noMemory = false;
    // Decoded at 1/scale of each side (1, 2, 4 or 8), the smallest that keeps at least
    // atLeast (upright) when it is set; the whole size otherwise.
    QSize atLeast;
    int scale = 1;
    // Set from the header when the strips serve; the decode then stops after it.
    bool allowStrips = false;
    bool planStrips = false;
    StripPlan strips;
    // Set instead when the file has no restart markers but its scan can be split.
    bool planSplit = false;
    SplitPlan split;
    int dpmX = 0, dpmY = 0; // density, when the file gives one
};

void cmykToRgb(QRgb *line, int width, bool inverted)
{
    auto *bytes = reinterpret_cast<const uchar *>(line);
    for (int x = 0; x < width; ++x) {
        int c = bytes[4 * x], m = bytes[4 * x + 1], y = bytes[4 * x + 2], k = bytes[4 * x + 3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        // Inverted (Adobe) values: 255 is no ink.
        line[x] = qRgb((c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255);
    }
}

void readDensity(DecodeState &s, j_decompress_ptr cinfo)
{
    if ((cinfo->density_unit == 1 || cinfo->density_unit == 2) && cinfo->X_density > 0 && cinfo->Y_density > 0) {
        const double perMetre = cinfo->density_unit == 1 ? 100.0 / 2.54 : 100.0;
        s.dpmX = qRound(cinfo->X_density * perMetre);
        s.dpmY = qRound(cinfo->Y_density * perMetre);
    }
}

// The strips of a file whose header libjpeg has read: one restart interval of whole
// MCU rows each, every interval closed by the next restart marker in turn. Only where a
// strip decodes to exactly the rows the whole decode gives: one baseline scan, no
// vertical chroma subsampling (its smoothing reads the rows across a strip's edge).
StripPlan planStrips(j_decompress_ptr cinfo, QByteArrayView data)
{
    StripPlan plan;
    const int components = cinfo->num_components;
    const bool colours = components == 3 && cinfo->jpeg_color_space == JCS_YCbCr;
    const bool grey = components == 1 && cinfo->jpeg_color_space == JCS_GRAYSCALE;
    if (cinfo->progressive_mode || cinfo->arith_code || cinfo->restart_interval == 0 || !(colours || grey)
        || workerThreads() <= 1 || qint64(cinfo->image_width) * cinfo->image_height < (qint64(1) << 20))
        return {};
    for (int c = 0; c < components; ++c)
        if (cinfo->comp_info[c].v_samp_factor != cinfo->max_v_samp_factor)
            return {};
    const int mcuWidth = grey ? DCTSIZE : DCTSIZE * cinfo->max_h_samp_factor;
    const int mcuHeight = grey ? DCTSIZE : DCTSIZE * cinfo->max_v_samp_factor;
    const unsigned mcusPerRow = (cinfo->image_width + unsigned(mcuWidth) - 1) / unsigned(mcuWidth);
    if (cinfo->restart_interval % mcusPerRow != 0)
        return {};
    const qint64 rows = qint64(cinfo->restart_interval / mcusPerRow) * mcuHeight;
    const qint64 count = (qint64(cinfo->image_height) + rows - 1) / rows;
    if (count < 2 || count > 65535)
        return {};

    const HeaderLayout layout = headerLayout(data);
    if (!layout.ok || layout.dri < 0)
        return {};
    plan.sof = layout.sof;
    plan.dri = layout.dri;
    plan.scan = layout.scan;
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();

    // The entropy-coded data, cut at the restart markers, up to the end marker. Every
    // 0xff byte is read by the byte after it alone (0x00 stuffing, 0xff fill, or a
    // marker), so pieces of the data are searched on the worker threads and their
    // markers taken in order.
    struct Marker
    {
        qsizetype at;
        int code; // the byte after 0xff; -1 for a 0xff that ends the file
    };
    const qsizetype entropy = size - plan.scan;
    const int pieces = int(std::clamp<qsizetype>(entropy >> 20, 1, 2 * workerThreads()));
    std::vector<std::vector<Marker>> found(static_cast<size_t>(pieces));
    forRowBands(
        pieces, 1,
        [&](int begin, int end) {
            for (int k = begin; k < end; ++k) {
                const qsizetype from = plan.scan + qsizetype(qint64(entropy) * k / pieces);
                const qsizetype to = plan.scan + qsizetype(qint64(entropy) * (k + 1) / pieces);
                for (qsizetype i = from; i < to; ++i) {
                    const void *hit = std::memchr(p + i, 0xff, size_t(to - i));
                    if (!hit)
                        break;
                    i = static_cast<const uchar *>(hit) - p;
                    const int code = i + 1 < size ? p[i + 1] : -1;
                    if (code == 0x00 || code == 0xff)
                        continue;
                    found[size_t(k)].push_back({i, code});
                    if (code < JPEG_RST0 || code > JPEG_RST0 + 7)
                        break; // the end, or what makes the plan fail
                }
            }
        },
        2, pieces);
    plan.starts.reserve(size_t(count));
    plan.ends.reserve(size_t(count));
    plan.starts.push_back(plan.scan);
    bool ended = false;
    for (const std::vector<Marker> &markers : found) {
        for (const Marker &m : markers) {
            if (m.code >= JPEG_RST0 && m.code <= JPEG_RST0 + 7) {
                if (m.code != JPEG_RST0 + int((plan.ends.size()) % 8) || qint64(plan.ends.size()) + 1 >= count)
                    return {};
                plan.ends.push_back(m.at);
                plan.starts.push_back(m.at + 2);
                continue;
            }
            if (m.code != JPEG_EOI)
                return {}; // another scan, DNL or damage: the whole decode handles it
            plan.ends.push_back(m.at);
            ended = true;
            break;
        }
        if (ended)
            break;
    }
    if (!ended)
        return {};
    if (qint64(plan.ends.size()) != count)
        return {};
    plan.count = int(count);
    plan.rows = int(rows);
    plan.width = int(cinfo->image_width);
    plan.height = int(cinfo->image_height);
    return plan;
}

// Everything that can end in a longjmp from libjpeg; the state lives outside this frame.
bool runDecode(DecodeState &s, QByteArrayView data)
{
    j_decompress_ptr cinfo = &s.cinfo;
    if (setjmp(s.err.jump))
        return false;

    jpeg_create_decompress(cinfo);
    s.src.pub.init_source = initSource;
    s.src.pub.fill_input_buffer = fillInputBuffer;
    s.src.pub.skip_input_data = skipInputData;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = termSource;
    s.src.pub.next_input_byte = reinterpret_cast<const JOCTET *>(data.data());
    s.src.pub.bytes_in_buffer = size_t(data.size());
    s.src.endMayBeMissing = false;
    cinfo->src = &s.src.pub;
    s.monitor.pub.progress_monitor = monitorProgress;
    cinfo->progress = &s.monitor.pub;

    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xffff);
    jpeg_read_header(cinfo, TRUE);

    if (qint64(cinfo->image_width) * cinfo->image_height > kMaxPixels) {
        s.tooLarge = true;
        return false;
    }
    // A progressive file is read whole into the coefficient buffer before the first
    // row comes out: without its end marker it is cut off, so fail before filling it.
    // (0xff 0xd9 cannot occur inside entropy-coded data.)
    if (cinfo->progressive_mode) {
        const QByteArrayView rest(reinterpret_cast<const char *>(s.src.pub.next_input_byte),
                                  qsizetype(s.src.pub.bytes_in_buffer));
        if (!rest.contains(QByteArrayView("\xff\xd9", 2)))
            ERREXIT(cinfo, JERR_INPUT_EOF);
    }
    // The coefficient buffer of a progressive file of the largest accepted size, four
    // components without subsampling, 2 bytes a coefficient; beyond it libjpeg fails
    // instead of allocating.
    cinfo->mem->max_memory_to_use = long(kMaxPixels * 4 * 2 + (64 << 20));

    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            s.orientation =
                exifOrientation(QByteArrayView(reinterpret_cast<const char *>(m->data), qsizetype(m->data_length)));
            break;
        }
    }
    JOCTET *iccData = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(cinfo, &iccData, &iccLength) && iccData) {
        s.icc = QByteArray(reinterpret_cast<const char *>(iccData), qsizetype(iccLength));
        std::free(iccData);
    }

    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : kDecodeSpace;
    cinfo->dct_method = JDCT_ISLOW;
    readDensity(s, cinfo);

    if (!s.atLeast.isEmpty()) {
        // Sides as stored: orientations 5..8 stand the picture on its side.
        const QSize need = s.orientation >= 5 ? s.atLeast.transposed() : s.atLeast;
        for (int scale = 8; scale > 1; scale /= 2) {
            if ((qint64(cinfo->image_width) + scale - 1) / scale >= need.width()
                && (qint64(cinfo->image_height) + scale - 1) / scale >= need.height()) {
                s.scale = scale;
                break;
            }
        }
        cinfo->scale_num = 1;
        cinfo->scale_denom = unsigned(s.scale);
    }
    if (s.allowStrips && !cmyk) {
        s.strips = planStrips(cinfo, data);
        if (s.strips.count > 0) {
            s.strips.scale = s.scale;
            s.planStrips = true;
            return true;
        }
        s.split = planSplit(cinfo, data);
        if (s.split.bands > 0) {
            s.split.scale = s.scale;
            s.planSplit = true;
            return true;
        }
    }

    jpeg_start_decompress(cinfo);
    // Decoded straight into the image's own rows, on huge pages where the system has them.
    s.image = newRgb32Image(int(cinfo->output_width), int(cinfo->output_height), Pixels::WrittenWhole);
    if (s.image.isNull()) {
        s.noMemory = true;
        return false;
    }
    const int width = int(cinfo->output_width);
    const bool inverted = cinfo->saw_Adobe_marker;
    JSAMPROW rows[kBandRows];
    while (cinfo->output_scanline < cinfo->output_height) {
        const int first = int(cinfo->output_scanline);
        const int count = qMin<int>(kBandRows, int(cinfo->output_height) - first);
        for (int i = 0; i < count; ++i)
            rows[i] = s.image.scanLine(first + i);
        const int read = int(jpeg_read_scanlines(cinfo, rows, JDIMENSION(count)));
        if (cmyk) {
            for (int i = 0; i < read; ++i)
                cmykToRgb(reinterpret_cast<QRgb *>(rows[i]), width, inverted);
        }
    }
    s.src.endMayBeMissing = true;
    jpeg_finish_decompress(cinfo);
    return true;
}

// Row y of an image the workers decode into together. QImage::scanLine would detach on
// every thread, a write to the one shared QImage (and a copy of the whole image, swapped
// in under the others, were it shared); the caller detaches it once before they start.
uchar *rowOf(const QImage &image, int y)
{
    return const_cast<uchar *>(image.constScanLine(y));
}

// One strip of a plan, decoded as a JPEG of its own: the file's header with the strip's
// height, the strip's entropy data, the end marker. A fresh decoder starts as a restart
// marker leaves the whole one (DC predictions zero, no bits pending), so the rows are
// those of the whole decode.
struct StripState
{
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    Source src;
};

// The file's header as strip i of plan reads it. Made before the decoder starts: nothing
// with a destructor may live in a frame that a libjpeg error leaves by longjmp.
QByteArray stripHeader(QByteArrayView data, const StripPlan &plan, int i)
{
    const int rows = std::min(plan.rows, plan.height - i * plan.rows);
    QByteArray header(data.data(), plan.scan);
    header[plan.sof + 5] = char((rows >> 8) & 0xff);
    header[plan.sof + 6] = char(rows & 0xff);
    // A strip is one interval, so it needs no restart interval; without one libjpeg
    // takes its fast Huffman decoder, which it leaves aside in files that have one.
    header[plan.dri + 4] = 0;
    header[plan.dri + 5] = 0;
    return header;
}

// Everything that can end in a longjmp from libjpeg; what it reads lives outside this frame.
bool runStrip(StripState &s, QByteArrayView header, QByteArrayView data, const StripPlan &plan, int i, QImage &image)
{
    j_decompress_ptr cinfo = &s.cinfo;
    if (setjmp(s.err.jump))
        return false;
    // Rows as stored, then as decoded at 1/scale (a strip's rows are whole MCU rows, a
    // multiple of 8, so the reduced strips tile the reduced image).
    const int storedRows = std::min(plan.rows, plan.height - i * plan.rows);
    const int first = i * plan.rows / plan.scale;
    const int outRows = (storedRows + plan.scale - 1) / plan.scale;
    const QByteArrayView more[2] = {data.sliced(plan.starts[size_t(i)], plan.ends[size_t(i)] - plan.starts[size_t(i)]),
                                    QByteArrayView(reinterpret_cast<const char *>(kEndMarker), 2)};

    jpeg_create_decompress(cinfo);
    s.src.pub.init_source = initSource;
    s.src.pub.fill_input_buffer = fillInputBuffer;
    s.src.pub.skip_input_data = skipInputData;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = termSource;
    s.src.pub.next_input_byte = reinterpret_cast<const JOCTET *>(header.data());
    s.src.pub.bytes_in_buffer = size_t(header.size());
    s.src.endMayBeMissing = false;
    s.src.more = more;
    s.src.moreLeft = 2;
    cinfo->src = &s.src.pub;
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = kDecodeSpace;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->scale_num = 1;
    cinfo->scale_denom = unsigned(plan.scale);
    jpeg_start_decompress(cinfo);
    if (int(cinfo->output_width) != image.width() || int(cinfo->output_height) != outRows
        || first + outRows > image.height())
        ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
    JSAMPROW band[kBandRows];
    while (cinfo->output_scanline < cinfo->output_height) {
        const int at = int(cinfo->output_scanline);
        const int count = qMin<int>(kBandRows, outRows - at);
        for (int k = 0; k < count; ++k)
            band[k] = rowOf(image, first + at + k);
        jpeg_read_scanlines(cinfo, band, JDIMENSION(count));
    }
    s.src.endMayBeMissing = true;
    jpeg_finish_decompress(cinfo);
    return s.err.pub.num_warnings == 0;
}

bool decodeStrip(QByteArrayView data, const StripPlan &plan, int i, QImage &image)
{
    try {
        const QByteArray header = stripHeader(data, plan, i);
        auto s = std::make_unique<StripState>();
        std::memset(&s->cinfo, 0, sizeof s->cinfo);
        initErrors(s->err);
        s->cinfo.err = &s->err.pub;
        const bool done = runStrip(*s, header, data, plan, i, image);
        jpeg_destroy_decompress(&s->cinfo);
        return done;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

enum class StripsEnd { Done, Aborted, Failed };

// Every strip of the plan into image on the worker threads, progress from 0 to 99 as
// they finish. Any strip that fails or warns fails the whole.
StripsEnd decodeStrips(QByteArrayView data, const StripPlan &plan, QImage &image, Progress &progress)
{
    image.detach();
    std::atomic<bool> failed{false};
    const bool all = forEachWatched(
        plan.count,
        [&](int i) {
            if (!failed.load(std::memory_order_relaxed) && !decodeStrip(data, plan, i, image))
                failed = true;
        },
        [&](int done) { return !failed && progress.reportPart(done, plan.count, 0, 99); });
    if (progress.aborted())
        return StripsEnd::Aborted;
    return all && !failed ? StripsEnd::Done : StripsEnd::Failed;
}

// The file's header with the height of rows, the extended tables before its scan.
QByteArray bandHeader(QByteArrayView data, const SplitPlan &plan, int rows)
{
    QByteArray header;
    header.reserve(plan.scan + plan.tables.size());
    header.append(data.data(), plan.sos);
    header.append(plan.tables);
    header.append(data.data() + plan.sos, plan.scan - plan.sos);
    header[plan.sof + 5] = char((rows >> 8) & 0xff);
    header[plan.sof + 6] = char(rows & 0xff);
    return header;
}

// Band j of a split plan, MCU rows [from, to) of which rows [keepFrom, keepTo) are kept,
// decoded as a JPEG of its own (header, its entropy data, the end marker) into its rows
// of image; the rows before keepFrom go to scratch, kBandRows rows of the image's width.
// Everything that can end in a longjmp from libjpeg; what it uses lives outside this frame.
bool runBand(StripState &s, QByteArrayView header, QByteArrayView entropy, uchar *scratch, const SplitPlan &plan,
             int from, int keepFrom, int keepTo, QImage &image)
{
    j_decompress_ptr cinfo = &s.cinfo;
    if (setjmp(s.err.jump))
        return false;
    const QByteArrayView more[2] = {entropy, QByteArrayView(reinterpret_cast<const char *>(kEndMarker), 2)};

    jpeg_create_decompress(cinfo);
    s.src.pub.init_source = initSource;
    s.src.pub.fill_input_buffer = fillInputBuffer;
    s.src.pub.skip_input_data = skipInputData;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = termSource;
    s.src.pub.next_input_byte = reinterpret_cast<const JOCTET *>(header.data());
    s.src.pub.bytes_in_buffer = size_t(header.size());
    s.src.endMayBeMissing = false;
    s.src.more = more;
    s.src.moreLeft = 2;
    cinfo->src = &s.src.pub;
    jpeg_read_header(cinfo, TRUE);
    cinfo->out_color_space = kDecodeSpace;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->scale_num = 1;
    cinfo->scale_denom = unsigned(plan.scale);
    jpeg_start_decompress(cinfo);
    // Rows as decoded at 1/scale: an MCU row is a whole number of them.
    const int outRow = plan.rowHeight / plan.scale;
    const int first = from * outRow; // the band's first row in the image
    const int skip = (keepFrom - from) * outRow;
    const int end = keepTo == plan.shape.mcuRows ? image.height() : keepTo * outRow;
    if (int(cinfo->output_width) != image.width() || first + int(cinfo->output_height) < end)
        ERREXIT(cinfo, JERR_IMAGE_TOO_BIG);
    JSAMPROW band[kBandRows];
    while (first + int(cinfo->output_scanline) < end) {
        const int at = int(cinfo->output_scanline);
        // The rows skipped and those kept never share one call.
        const int count = at < skip ? qMin(kBandRows, skip - at) : qMin(kBandRows, end - first - at);
        for (int k = 0; k < count; ++k)
            band[k] = at < skip ? scratch + size_t(k) * size_t(image.width()) * 4 : rowOf(image, first + at + k);
        jpeg_read_scanlines(cinfo, band, JDIMENSION(count));
    }
    return s.err.pub.num_warnings == 0;
}

// The MCU rows band j decodes, [from, to), and those of them it keeps.
struct BandRows
{
    int from, to, keepFrom, keepTo;
};

// The first band keeps half as many rows as each of the others: it decodes beside the
// parses, in the time of two of them, also where its rows are fresh pages.
BandRows bandRows(const SplitPlan &plan, int j)
{
    const int mcuRows = plan.shape.mcuRows;
    const qint64 halves = 2 * qint64(plan.bands) - 1;
    const int keepFrom = j == 0 ? 0 : int(qint64(mcuRows) * (2 * j - 1) / halves);
    const int keepTo = int(qint64(mcuRows) * (2 * j + 1) / halves);
    return {plan.overlap && keepFrom > 0 ? keepFrom - 1 : keepFrom,
            plan.overlap && keepTo < mcuRows ? keepTo + 1 : keepTo, keepFrom, keepTo};
}

// The entropy data and scratch rows of the bands that ended, for the bands after them:
// a fresh block of half a megabyte faults in page by page, and freed it is given back
// to the system at once. At most as many as ran at once; freed with the decode.
class BandBuffers
{
public:
    struct Buffers
    {
        QByteArray entropy;
        std::vector<uchar> scratch;
    };

    Buffers take()
    {
        std::lock_guard lock(m_mutex);
        if (m_free.empty())
            return {};
        Buffers b = std::move(m_free.back());
        m_free.pop_back();
        return b;
    }

    void give(Buffers &&b)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(b));
    }

private:
    std::mutex m_mutex;
    std::vector<Buffers> m_free;
};

// Band j, its entropy data from split; the first band reads the file's own (it starts
// where the file's data does, and its decoder stops after its rows) and needs no split.
bool decodeBand(QByteArrayView data, const SplitPlan &plan, const EntropySplit *split, int j, QImage &image,
                BandBuffers &reuse)
{
    const auto [from, to, keepFrom, keepTo] = bandRows(plan, j);
    try {
        BandBuffers::Buffers buffers = reuse.take();
        QByteArray &entropy = buffers.entropy;
        if (from > 0 && (!split || !split->rows(from, to, entropy)))
            return false;
        const QByteArrayView bandEntropy = from == 0 ? data.sliced(plan.scan) : QByteArrayView(entropy);
        const int rows = std::min(to * plan.rowHeight, plan.height) - from * plan.rowHeight;
        const QByteArray header = bandHeader(data, plan, rows);
        buffers.scratch.resize(size_t(image.width()) * 4 * size_t(kBandRows));
        auto s = std::make_unique<StripState>();
        std::memset(&s->cinfo, 0, sizeof s->cinfo);
        initErrors(s->err);
        s->cinfo.err = &s->err.pub;
        const bool done = runBand(*s, header, bandEntropy, buffers.scratch.data(), plan, from, keepFrom, keepTo, image);
        jpeg_destroy_decompress(&s->cinfo);
        reuse.give(std::move(buffers));
        return done;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// The file of a split plan into image: the first band straight from the file beside
// the parses that find the cut points (progress 0 to 9), then every other band (to 99).
StripsEnd decodeSplit(QByteArrayView data, const SplitPlan &plan, QImage &image, Progress &progress)
{
    EntropySplit split;
    // Four parses a thread, the first band weighing about two of them: the parses end
    // together also when a thread or two are held elsewhere.
    if (!split.prepare(data.sliced(plan.scan), plan.shape, 4 * workerThreads() - 2))
        return StripsEnd::Failed;
    const int scale = plan.scale;
    image = newRgb32Image((plan.width + scale - 1) / scale, (plan.height + scale - 1) / scale, Pixels::WrittenWhole);
    if (image.isNull())
        return StripsEnd::Failed;
    image.detach();
    std::atomic<bool> failed{false};
    BandBuffers reuse;
    const int pieces = split.pieces();
    bool all = forEachWatched(
        pieces + 1,
        [&](int i) {
            if (i > 0)
                split.parse(i - 1);
            else if (!failed.load(std::memory_order_relaxed) && !decodeBand(data, plan, nullptr, 0, image, reuse))
                failed = true;
        },
        [&](int done) { return !failed && progress.reportPart(done, pieces + 1, 0, 9); });
    if (all && !failed && !split.join())
        failed = true;
    if (all && !failed) {
        all = forEachWatched(
            plan.bands - 1,
            [&](int j) {
                if (!failed.load(std::memory_order_relaxed) && !decodeBand(data, plan, &split, j + 1, image, reuse))
                    failed = true;
            },
            [&](int done) { return !failed && progress.reportPart(done, plan.bands - 1, 9, 99); });
    }
    if (progress.aborted())
        return StripsEnd::Aborted;
    return all && !failed ? StripsEnd::Done : StripsEnd::Failed;
}

// Writes libjpeg's output to the atomic file in large blocks.
struct Destination
{
    jpeg_destination_mgr pub;
    AtomicFile *file;
    JOCTET buffer[1 << 18];
};

void initDestination(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<Destination *>(cinfo->dest);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
}

boolean emptyOutputBuffer(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<Destination *>(cinfo->dest);
    if (!dest->file->write(reinterpret_cast<const char *>(dest->buffer), sizeof dest->buffer))
        ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->pub.next_output_byte = dest->buffer;
    dest->pub.free_in_buffer = sizeof dest->buffer;
    return TRUE;
}

void termDestination(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<Destination *>(cinfo->dest);
    const size_t used = sizeof dest->buffer - dest->pub.free_in_buffer;
    if (used > 0 && !dest->file->write(reinterpret_cast<const char *>(dest->buffer), qint64(used)))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

// The parameters of every encode: BGRX input, quality, accurate DCT, 4:4:4 chroma at 90
// and above (4:2:0 below), the image's density. rows is the height of what is encoded.
void setEncodeParameters(j_compress_ptr cinfo, const QImage &image, int rows, int quality)
{
    cinfo->image_width = JDIMENSION(image.width());
    cinfo->image_height = JDIMENSION(rows);
    cinfo->input_components = 4;
    cinfo->in_color_space = kEncodeSpace;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    cinfo->dct_method = JDCT_ISLOW;
    if (quality >= 90) {
        cinfo->comp_info[0].h_samp_factor = 1;
        cinfo->comp_info[0].v_samp_factor = 1;
    }
    const int dpmX = image.dotsPerMeterX(), dpmY = image.dotsPerMeterY();
    if (dpmX > 0 && dpmY > 0) {
        cinfo->density_unit = 1;
        cinfo->X_density = UINT16(qBound(1, qRound(dpmX * 0.0254), 65535));
        cinfo->Y_density = UINT16(qBound(1, qRound(dpmY * 0.0254), 65535));
    }
}

struct EncodeState
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    Destination *dest;
};

// Application segments after the JFIF header, in order.
void writeSegments(j_compress_ptr cinfo, const QList<JpegSegment> &segments)
{
    for (const JpegSegment &segment : segments)
        jpeg_write_marker(cinfo, segment.marker, reinterpret_cast<const JOCTET *>(segment.data.constData()),
                          unsigned(segment.data.size()));
}

bool runEncode(EncodeState &s, const QImage &image, int quality, Progress &progress, int from, int to,
               const QList<JpegSegment> &segments)
{
    j_compress_ptr cinfo = &s.cinfo;
    if (setjmp(s.err.jump))
        return false;

    jpeg_create_compress(cinfo);
    s.dest->pub.init_destination = initDestination;
    s.dest->pub.empty_output_buffer = emptyOutputBuffer;
    s.dest->pub.term_destination = termDestination;
    cinfo->dest = &s.dest->pub;

    setEncodeParameters(cinfo, image, image.height(), quality);
    jpeg_start_compress(cinfo, TRUE);
    writeSegments(cinfo, segments);
    JSAMPROW rows[kBandRows];
    const int height = image.height();
    while (int(cinfo->next_scanline) < height) {
        const int first = int(cinfo->next_scanline);
        const int count = qMin(kBandRows, height - first);
        for (int i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(image.constScanLine(first + i));
        jpeg_write_scanlines(cinfo, rows, JDIMENSION(count));
        if (!progress.reportPart(cinfo->next_scanline, height, from, to)) {
            s.err.aborted = true;
            return false;
        }
    }
    jpeg_finish_compress(cinfo);
    return true;
}

// Encoding in strips on the worker threads. Each strip of whole MCU rows is encoded on
// its own, as a restart interval of the whole image: the restart marker resets the DC
// predictions as a fresh encode starts them, and no coefficient depends on a pixel
// outside its MCU row, so the decoded pixels are those of an encode in one piece. The
// image's header carries the restart interval of one strip; the strips follow it
// separated by RST0..RST7 in turn.

// Collects libjpeg's output in memory: a byte array that starts at a guess of the size
// and doubles when full.
struct MemoryDestination
{
    jpeg_destination_mgr pub;
    QByteArray *bytes;
    qsizetype guess;
};

// False when the allocation fails; the caller leaves by longjmp outside any handler.
bool resizeBytes(QByteArray &bytes, qsizetype size)
{
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void initMemory(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    // A buffer used before for a strip of this save is reused whole. No exception may
    // cross libjpeg's frames: a failed allocation is its own error.
    if (!resizeBytes(*dest->bytes, std::max<qsizetype>({dest->guess, dest->bytes->capacity(), 1 << 12})))
        ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    dest->pub.next_output_byte = reinterpret_cast<JOCTET *>(dest->bytes->data());
    dest->pub.free_in_buffer = size_t(dest->bytes->size());
}

boolean emptyMemory(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    // libjpeg calls this with the buffer full.
    const qsizetype used = dest->bytes->size();
    if (!resizeBytes(*dest->bytes, used * 2))
        ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    dest->pub.next_output_byte = reinterpret_cast<JOCTET *>(dest->bytes->data()) + used;
    dest->pub.free_in_buffer = size_t(dest->bytes->size() - used);
    return TRUE;
}

void termMemory(j_compress_ptr cinfo)
{
    auto *dest = reinterpret_cast<MemoryDestination *>(cinfo->dest);
    dest->bytes->resize(dest->bytes->size() - qsizetype(dest->pub.free_in_buffer));
}

struct PieceState
{
    jpeg_compress_struct cinfo;
    ErrorManager err;
    MemoryDestination dest;
    bool created = false;
};

// Encodes rows [first, first + rows) of image as a JPEG of their own into bytes. The
// compressor may have finished an encode before: the parameters are all set again.
bool runPiece(PieceState &s, const QImage &image, int quality, int first, int rows, const QList<JpegSegment> &segments)
{
    j_compress_ptr cinfo = &s.cinfo;
    if (setjmp(s.err.jump))
        return false;
    if (!s.created) {
        jpeg_create_compress(cinfo);
        s.created = true;
    }
    s.dest.pub.init_destination = initMemory;
    s.dest.pub.empty_output_buffer = emptyMemory;
    s.dest.pub.term_destination = termMemory;
    cinfo->dest = &s.dest.pub;
    setEncodeParameters(cinfo, image, rows, quality);
    jpeg_start_compress(cinfo, TRUE);
    writeSegments(cinfo, segments);
    JSAMPROW band[kBandRows];
    while (int(cinfo->next_scanline) < rows) {
        const int at = int(cinfo->next_scanline);
        const int count = qMin(kBandRows, rows - at);
        for (int i = 0; i < count; ++i)
            band[i] = const_cast<JSAMPROW>(image.constScanLine(first + at + i));
        jpeg_write_scanlines(cinfo, band, JDIMENSION(count));
    }
    jpeg_finish_compress(cinfo);
    return true;
}

void destroyPiece(PieceState *s)
{
    if (s->created)
        jpeg_destroy_compress(&s->cinfo);
    delete s;
}

using PiecePointer = std::unique_ptr<PieceState, decltype(&destroyPiece)>;

// What the strips of one save reuse as they follow each other: the output buffers of
// the strips already written (their pages stay mapped, where a fresh buffer of a
// megabyte or more is a fresh mapping that faults in page by page and is unmapped
// again when freed) and the compressors that finished a strip. At most as many as were
// in use at once; all go back to the system when the save ends.
class PieceReuse
{
public:
    PiecePointer takeState()
    {
        {
            std::lock_guard lock(mutex_);
            if (!states_.empty()) {
                PiecePointer s = std::move(states_.back());
                states_.pop_back();
                return s;
            }
        }
        PiecePointer s(new PieceState, destroyPiece);
        std::memset(&s->cinfo, 0, sizeof s->cinfo);
        initErrors(s->err);
        s->cinfo.err = &s->err.pub;
        return s;
    }

    void giveState(PiecePointer s)
    {
        std::lock_guard lock(mutex_);
        states_.push_back(std::move(s));
    }

    QByteArray takeBuffer() { return take(buffers_); }

    void giveBuffer(QByteArray &&bytes)
    {
        if (bytes.isDetached() && bytes.capacity() > 0) {
            std::lock_guard lock(mutex_);
            buffers_.push_back(std::move(bytes));
        }
        bytes = QByteArray();
    }

    // Pixel storage for a band of rows made for the encode (encodeJpegs).
    QByteArray takeBand() { return take(bands_); }

    void giveBand(QByteArray &&bytes)
    {
        std::lock_guard lock(mutex_);
        bands_.push_back(std::move(bytes));
    }

private:
    // The last of from given back, or an empty array.
    QByteArray take(std::vector<QByteArray> &from)
    {
        std::lock_guard lock(mutex_);
        if (from.empty())
            return {};
        QByteArray bytes = std::move(from.back());
        from.pop_back();
        return bytes;
    }

    std::mutex mutex_;
    std::vector<PiecePointer> states_;
    std::vector<QByteArray> buffers_;
    std::vector<QByteArray> bands_;
};

Result<QByteArray> encodePiece(const QImage &image, int quality, int first, int rows,
                               const QList<JpegSegment> &segments, PieceReuse &reuse)
{
    PiecePointer s = reuse.takeState();
    QByteArray bytes = reuse.takeBuffer();
    s->dest.bytes = &bytes;
    // Bytes a pixel: at most about 2 at 95 and above with 4:4:4 chroma (under 1 for a
    // smooth photo), about 1 at 90, much less below with 4:2:0. Pages never written to
    // stay unmapped.
    const qsizetype pixels = qsizetype(image.width()) * rows;
    s->dest.guess = (quality >= 95 ? 2 * pixels : quality >= 90 ? pixels : pixels / 4) + (qsizetype(1) << 12);
    const bool done = runPiece(*s, image, quality, first, rows, segments);
    if (!done)
        return Failure{QStringLiteral("JPEG: ") + QString::fromLocal8Bit(s->err.message), s->err.pub.msg_code,
                       s->err.pub.msg_code == JERR_OUT_OF_MEMORY};
    reuse.giveState(std::move(s));
    return bytes;
}

// Where the parts of a JPEG written by encodePiece lie: its SOF segment, its SOS
// segment, and the entropy-coded data from the end of SOS up to the closing EOI.
struct PieceLayout
{
    qsizetype sof = -1;
    qsizetype sos = -1;
    qsizetype scan = -1;
    qsizetype end = -1;
};

PieceLayout layoutOf(const QByteArray &jpeg)
{
    PieceLayout layout;
    const auto *p = reinterpret_cast<const uchar *>(jpeg.constData());
    const qsizetype size = jpeg.size();
    if (size < 4 || p[size - 2] != 0xff || p[size - 1] != JPEG_EOI)
        return {};
    qsizetype at = 2; // after SOI
    while (at + 4 <= size && p[at] == 0xff) {
        const int marker = p[at + 1];
        const qsizetype length = (qsizetype(p[at + 2]) << 8) | p[at + 3];
        if (marker == 0xc0 || marker == 0xc1)
            layout.sof = at;
        if (marker == 0xda) {
            layout.sos = at;
            layout.scan = at + 2 + length;
            layout.end = size - 2;
            return layout.sof >= 0 && layout.scan <= layout.end ? layout : PieceLayout{};
        }
        at += 2 + length;
    }
    return {};
}

struct Strips
{
    int rows = 0; // rows a strip, a whole number of MCU rows
    int count = 0; // strips
    unsigned mcus = 0; // MCUs a strip: the restart interval
};

// How to cut an image of this size into strips for the worker threads; count 0 when one
// piece is better. The cut depends on the size alone, never on the machine: a file's
// bytes are the same on every processor count.
Strips stripsFor(QSize image, int quality)
{
    Strips strips;
    const qint64 pixels = qint64(image.width()) * image.height();
    if (pixels < (qint64(1) << 20))
        return strips;
    // MCUs of 16 x 16 pixels with 4:2:0 chroma, 8 x 8 with 4:4:4.
    const int mcuSide = quality >= 90 ? 8 : 16;
    const qint64 mcusPerRow = (image.width() + mcuSide - 1) / mcuSide;
    const qint64 mcuRows = (image.height() + mcuSide - 1) / mcuSide;
    // 30 strips: two a thread on 15 threads, more on fewer, which evens out their times
    // and gives steps of progress; a strip's MCUs fit the 16-bit interval.
    constexpr qint64 wanted = 30;
    qint64 stripMcuRows = std::max<qint64>(4, (mcuRows + wanted - 1) / wanted);
    stripMcuRows = std::min<qint64>(stripMcuRows, 65535 / mcusPerRow);
    if (stripMcuRows < 1 || stripMcuRows >= mcuRows)
        return strips;
    strips.rows = int(stripMcuRows * mcuSide);
    strips.count = int((mcuRows + stripMcuRows - 1) / stripMcuRows);
    strips.mcus = unsigned(stripMcuRows * mcusPerRow);
    return strips;
}

// Writes strip i of count, as encodePiece gave it, to out: the first strip's header with
// the whole image's height and the restart interval of one strip (the tables of every
// strip are the same), then the strip's entropy-coded data closed by the next restart
// marker in turn, or by the end marker after the last strip.
Result<void> writeStrip(const QByteArray &piece, int i, const Strips &strips, int height, AtomicFile &out)
{
    const PieceLayout layout = layoutOf(piece);
    if (layout.sos < 0)
        return fail(QStringLiteral("JPEG: strip without a scan"));
    if (i == 0) {
        QByteArray head;
        head.reserve(layout.scan + 6);
        head.append(piece.constData(), layout.sos);
        // SOF: marker, length, precision, then the height.
        head[layout.sof + 5] = char((height >> 8) & 0xff);
        head[layout.sof + 6] = char(height & 0xff);
        const char dri[6] = {char(0xff), char(0xdd), 0, 4, char((strips.mcus >> 8) & 0xff), char(strips.mcus & 0xff)};
        head.append(dri, 6);
        head.append(piece.constData() + layout.sos, layout.scan - layout.sos);
        if (!out.write(head.constData(), head.size()))
            return fail(out.errorString());
    }
    // The strip's own end marker gives way to the one that follows it.
    const char next[2] = {char(0xff), char(i + 1 < strips.count ? JPEG_RST0 + (i % 8) : JPEG_EOI)};
    if (!out.write(piece.constData() + layout.scan, layout.end - layout.scan) || !out.write(next, 2))
        return fail(out.errorString());
    return {};
}

// The strips are encoded on the worker threads and the calling thread, which writes each
// to the file as soon as it and those before it are done, so that the file grows while
// the later strips are still being encoded and no strip waits for the whole.
Result<void> encodeInStrips(const QImage &image, int quality, const Strips &strips, AtomicFile &out, Progress &progress,
                            int from, int to, const QList<JpegSegment> &segments)
{
    PieceReuse reuse;
    std::vector<Result<QByteArray>> pieces(size_t(strips.count), Result<QByteArray>(QByteArray()));
    Result<void> written;
    const bool all = forEachInOrder(
        strips.count,
        [&](int i) {
            const int first = i * strips.rows;
            // The header, segments included, is the first strip's.
            pieces[size_t(i)] = encodePiece(image, quality, first, std::min(strips.rows, image.height() - first),
                                            i == 0 ? segments : QList<JpegSegment>(), reuse);
        },
        [&](int i) {
            Result<QByteArray> &piece = pieces[size_t(i)];
            if (!piece) {
                written = piece.failure();
                return false;
            }
            written = writeStrip(piece.value(), i, strips, image.height(), out);
            reuse.giveBuffer(std::move(piece.value())); // written: the next strip writes into it
            return written.ok() && progress.reportPart(i + 1, strips.count, from, to);
        });
    if (!written)
        return written;
    if (!all || progress.aborted())
        return abortedFailure();
    return {};
}

// The pieces of several encodes in one run: every strip of every image (or the whole of
// one that is not cut into strips), in file order.
struct BatchPiece
{
    std::size_t file;
    int strip; // -1: the whole image in one piece
};

quint16 read16(const uchar *p, bool little)
{
    return little ? qFromLittleEndian<quint16>(p) : qFromBigEndian<quint16>(p);
}

quint32 read32(const uchar *p, bool little)
{
    return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p);
}

} // namespace

int exifOrientation(QByteArrayView app1)
{
    if (app1.size() < 6 + 8 || std::memcmp(app1.data(), "Exif\0\0", 6) != 0)
        return 1;
    const auto *tiff = reinterpret_cast<const uchar *>(app1.data()) + 6;
    const quint64 size = quint64(app1.size() - 6);
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 1;
    if (read16(tiff + 2, little) != 42)
        return 1;
    const quint64 ifd = read32(tiff + 4, little);
    if (ifd + 2 > size)
        return 1;
    const quint64 entries = read16(tiff + ifd, little);
    for (quint64 i = 0; i < entries; ++i) {
        const quint64 entry = ifd + 2 + 12 * i;
        if (entry + 12 > size)
            return 1;
        if (read16(tiff + entry, little) != 0x0112)
            continue;
        const quint16 type = read16(tiff + entry + 2, little);
        if (type != 3 || read32(tiff + entry + 4, little) < 1)
            return 1;
        const int value = read16(tiff + entry + 8, little);
        return value >= 1 && value <= 8 ? value : 1;
    }
    return 1;
}

QImage applyExifOrientation(const QImage &image, int orientation)
{
    QTransform turn;
    switch (orientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.transformed(QTransform().rotate(180));
    case 4:
        return image.mirrored(false, true);
    case 5:
        return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7:
        return image.transformed(QTransform().rotate(90)).mirrored(false, true);
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

namespace {

// The whole decode, or a reduced one for atLeast (see DecodeState); strips when the plan
// serves, the decoder in one piece when not or when a strip fails (its failure is then
// the file's).
Result<QImage> decode(QByteArrayView data, Progress &progress, QSize atLeast, bool allowStrips)
{
    DecodeState s;
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    std::memset(&s.monitor, 0, sizeof s.monitor);
    s.monitor.progress = &progress;
    s.monitor.from = 0;
    s.monitor.to = 99;
    initErrors(s.err);
    s.cinfo.err = &s.err.pub;
    s.atLeast = atLeast;
    s.allowStrips = allowStrips;

    const bool done = runDecode(s, data);
    jpeg_destroy_decompress(&s.cinfo);
    if (done && s.planSplit) {
        switch (decodeSplit(data, s.split, s.image, progress)) {
        case StripsEnd::Done:
            break;
        case StripsEnd::Aborted:
            return abortedFailure();
        case StripsEnd::Failed:
            s.image = QImage();
            return decode(data, progress, atLeast, false);
        }
    }
    if (done && s.planStrips) {
        const int scale = s.strips.scale;
        s.image = newRgb32Image((s.strips.width + scale - 1) / scale, (s.strips.height + scale - 1) / scale,
                                Pixels::WrittenWhole);
        if (s.image.isNull())
            return outOfMemoryFailure();
        switch (decodeStrips(data, s.strips, s.image, progress)) {
        case StripsEnd::Done:
            break;
        case StripsEnd::Aborted:
            return abortedFailure();
        case StripsEnd::Failed:
            s.image = QImage();
            return decode(data, progress, atLeast, false);
        }
    }
    if (!done) {
        if (s.err.aborted)
            return abortedFailure();
        if (s.tooLarge)
            return fail(QStringLiteral("image too large"));
        if (s.noMemory)
            return outOfMemoryFailure();
        if (s.err.pub.msg_code == JERR_BAD_PRECISION)
            return fail(
                QStringLiteral("JPEG: %1-bit samples are not supported, only 8-bit").arg(s.cinfo.data_precision),
                s.err.pub.msg_code);
        const bool memory = s.err.pub.msg_code == JERR_OUT_OF_MEMORY;
        return Failure{QStringLiteral("JPEG: ") + QString::fromLocal8Bit(s.err.message), s.err.pub.msg_code, memory};
    }

    QImage image = std::move(s.image);
    if (s.dpmX > 0 && s.dpmY > 0) {
        image.setDotsPerMeterX(s.dpmX);
        image.setDotsPerMeterY(s.dpmY);
    }
    if (!s.icc.isEmpty()) {
        const QColorSpace space = QColorSpace::fromIccProfile(s.icc);
        if (space.isValid())
            image.setColorSpace(space);
    }
    if (s.orientation != 1) {
        const int dpmX = image.dotsPerMeterX(), dpmY = image.dotsPerMeterY();
        image = applyExifOrientation(image, s.orientation);
        if (image.isNull())
            return outOfMemoryFailure();
        if (s.orientation >= 5) {
            image.setDotsPerMeterX(dpmY);
            image.setDotsPerMeterY(dpmX);
        }
    }
    return image;
}

} // namespace

Result<QImage> decodeJpeg(QByteArrayView data, Progress &progress)
{
    return decode(data, progress, QSize(), true);
}

Result<QImage> decodeJpegSerially(QByteArrayView data, Progress &progress)
{
    return decode(data, progress, QSize(), false);
}

Result<QImage> decodeJpegAtLeast(QByteArrayView data, QSize atLeast, Progress &progress)
{
    return decode(data, progress, atLeast.isEmpty() ? QSize(1, 1) : atLeast, true);
}

Result<QImage> decodeJpegAtLeastSerially(QByteArrayView data, QSize atLeast, Progress &progress)
{
    return decode(data, progress, atLeast.isEmpty() ? QSize(1, 1) : atLeast, false);
}

// Reads the header of data alone; everything that can end in a longjmp from libjpeg.
bool readHeaderOnly(DecodeState &s, QByteArrayView data)
{
    if (setjmp(s.err.jump))
        return false;
    jpeg_create_decompress(&s.cinfo);
    s.src.pub.init_source = initSource;
    s.src.pub.fill_input_buffer = fillInputBuffer;
    s.src.pub.skip_input_data = skipInputData;
    s.src.pub.resync_to_restart = jpeg_resync_to_restart;
    s.src.pub.term_source = termSource;
    s.src.pub.next_input_byte = reinterpret_cast<const JOCTET *>(data.data());
    s.src.pub.bytes_in_buffer = size_t(data.size());
    s.src.endMayBeMissing = false;
    s.cinfo.src = &s.src.pub;
    jpeg_read_header(&s.cinfo, TRUE);
    return true;
}

int jpegStripCount(QByteArrayView data)
{
    DecodeState s;
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    initErrors(s.err);
    s.cinfo.err = &s.err.pub;
    const int count = readHeaderOnly(s, data) ? planStrips(&s.cinfo, data).count : 0;
    jpeg_destroy_decompress(&s.cinfo);
    return count;
}

int jpegSplitBands(QByteArrayView data)
{
    DecodeState s;
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    initErrors(s.err);
    s.cinfo.err = &s.err.pub;
    SplitPlan plan;
    if (readHeaderOnly(s, data) && planStrips(&s.cinfo, data).count == 0 && s.cinfo.jpeg_color_space != JCS_CMYK
        && s.cinfo.jpeg_color_space != JCS_YCCK)
        plan = planSplit(&s.cinfo, data);
    jpeg_destroy_decompress(&s.cinfo);
    if (plan.bands == 0)
        return 0;
    EntropySplit split;
    if (!split.find(data.sliced(plan.scan), plan.shape, 2 * workerThreads(), [](int, int) { return true; }))
        return 0;
    QByteArray entropy;
    for (int j = 0; j < plan.bands; ++j) {
        const BandRows rows = bandRows(plan, j);
        if (!split.rows(rows.from, rows.to, entropy))
            return 0;
    }
    return plan.bands;
}

Result<void> encodeJpeg(const QImage &image, int quality, AtomicFile &out, Progress &progress, int from, int to,
                        const QList<JpegSegment> &segments)
{
    Q_ASSERT(image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32);
    quality = qBound(1, quality, 100);
    const Strips strips = stripsFor(image.size(), quality);
    if (strips.count > 0)
        return encodeInStrips(image, quality, strips, out, progress, from, to, segments);
    EncodeState s;
    std::memset(&s.cinfo, 0, sizeof s.cinfo);
    initErrors(s.err);
    s.cinfo.err = &s.err.pub;
    auto dest = std::make_unique<Destination>();
    dest->file = &out;
    s.dest = dest.get();

    const bool done = runEncode(s, image, quality, progress, from, to, segments);
    jpeg_destroy_compress(&s.cinfo);
    if (!done) {
        if (s.err.aborted)
            return abortedFailure();
        if (s.err.pub.msg_code == JERR_FILE_WRITE && !out.errorString().isEmpty())
            return fail(out.errorString());
        return Failure{QStringLiteral("JPEG: ") + QString::fromLocal8Bit(s.err.message), s.err.pub.msg_code,
                       s.err.pub.msg_code == JERR_OUT_OF_MEMORY};
    }
    return {};
}

Result<void> encodeJpegs(const std::vector<JpegTarget> &targets, int quality, Progress &progress, int from, int to,
                         std::size_t &reached)
{
    quality = qBound(1, quality, 100);
    std::vector<Strips> strips;
    std::vector<BatchPiece> plan;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        strips.push_back(stripsFor(targets[t].size, quality));
        if (strips.back().count == 0)
            plan.push_back({t, -1});
        for (int i = 0; i < strips.back().count; ++i)
            plan.push_back({t, i});
    }
    reached = 0;
    PieceReuse reuse;
    std::vector<Result<QByteArray>> pieces(plan.size(), Result<QByteArray>(QByteArray()));
    Result<void> written;
    const bool all = forEachInOrder(
        int(plan.size()),
        [&](int n) {
            const BatchPiece &p = plan[size_t(n)];
            const JpegTarget &target = targets[p.file];
            const Strips &s = strips[p.file];
            const int height = target.size.height();
            const int first = p.strip < 0 ? 0 : p.strip * s.rows;
            const int rows = p.strip < 0 ? height : std::min(s.rows, height - first);
            if (target.inPlace) {
                if (const QImage band = target.inPlace(first, rows); !band.isNull()) {
                    pieces[size_t(n)] = encodePiece(band, quality, 0, rows, {}, reuse);
                    return;
                }
            }
            // The band's storage comes back for the next band: its pages stay mapped.
            QByteArray storage = reuse.takeBand();
            const qsizetype stride = qsizetype(target.size.width()) * 4;
            try {
                if (storage.size() < stride * rows)
                    storage.resize(stride * rows);
            } catch (const std::bad_alloc &) {
                pieces[size_t(n)] = outOfMemoryFailure();
                return;
            }
            {
                QImage band(reinterpret_cast<uchar *>(storage.data()), target.size.width(), rows, stride,
                            QImage::Format_RGB32);
                target.fill(band, first);
                pieces[size_t(n)] = encodePiece(band, quality, 0, rows, {}, reuse);
            }
            reuse.giveBand(std::move(storage));
        },
        [&](int n) {
            const BatchPiece &p = plan[size_t(n)];
            reached = p.file;
            Result<QByteArray> &piece = pieces[size_t(n)];
            if (!piece) {
                written = piece.failure();
                return false;
            }
            AtomicFile &out = *targets[p.file].out;
            if (p.strip >= 0)
                written = writeStrip(piece.value(), p.strip, strips[p.file], targets[p.file].size.height(), out);
            else if (!out.write(piece->constData(), piece->size()))
                written = fail(out.errorString());
            reuse.giveBuffer(std::move(piece.value()));
            return written.ok() && progress.reportPart(n + 1, qint64(plan.size()), from, to);
        });
    if (!written)
        return written;
    if (!all || progress.aborted())
        return abortedFailure();
    reached = targets.size();
    return {};
}

} // namespace pictra::imaging::detail
