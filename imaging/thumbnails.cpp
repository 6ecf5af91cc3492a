#include "imaging/thumbnails.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "imaging/areareduction.h"
#include "imaging/atomicfile.h"
#include "imaging/png.h"
#include "imaging/progress.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace pictra::imaging {

namespace {

// Folders by the longest side of their thumbnails, smallest first.
struct SizeFolder
{
    int side;
    const char *name;
};
constexpr std::array<SizeFolder, 3> kFolders{{{256, "large"}, {512, "x-large"}, {1024, "xx-large"}}};
// The sizes we write.
constexpr std::array<int, 2> kWritten{512, 1024};

// Anyone of the user's programs may write the cache: what is larger than any thumbnail
// of ours or another program's is refused before it is decoded.
constexpr qint64 kMaxFileBytes = 16 << 20;
constexpr quint32 kMaxSide = 2048;
// A text value longer than this is no URI, time or size we compare against.
constexpr quint32 kMaxTextBytes = 8192;

constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";

const char *folderName(int side)
{
    for (const SizeFolder &f : kFolders)
        if (f.side == side)
            return f.name;
    return nullptr;
}

quint32 crc32(const char *data, qsizetype size, quint32 crc = 0)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (qsizetype i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xff] ^ (crc >> 8);
    return ~crc;
}

quint32 be32(const char *p)
{
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16) | (quint32(quint8(p[2])) << 8)
           | quint32(quint8(p[3]));
}

// The file's modification time (whole seconds) and size, or false when it is no
// regular file.
bool fileStamp(const QString &path, qint64 &mtime, qint64 &size)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    mtime = qint64(st.st_mtime);
    size = qint64(st.st_size);
    return true;
}

// A descriptor of file for reading when it is a plain file, else -1. The open never
// waits: anyone of the user's programs may leave a FIFO under a thumbnail's name.
int openPlainThumbnail(const QString &file)
{
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool makePrivateFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return QFileInfo(path).isDir();
}

struct PngSink
{
    QByteArray *out;
    char message[128];
};

void onWrite(png_structp png, png_bytep data, size_t length)
{
    auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
    sink->out->append(reinterpret_cast<const char *>(data), qsizetype(length));
}

void onFlush(png_structp) {}

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    auto *sink = static_cast<PngSink *>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Writes the rows of image (RGB32) with the given texts. Only plain values live in
// this frame.
bool writePng(png_structp png, png_infop info, const QImage &image, png_text *texts, int textCount, uchar *row)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    const int width = image.width(), height = image.height();
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_text(png, info, texts, textCount);
    // Stored unfiltered and uncompressed (2 MB at 1024 x 683): read each time the main
    // window opens, where inflating and unfiltering cost more than the whole picture
    // takes to read.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 0);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            row[3 * x] = uchar(qRed(in[x]));
            row[3 * x + 1] = uchar(qGreen(in[x]));
            row[3 * x + 2] = uchar(qBlue(in[x]));
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

// image (RGB32) as PNG with the standard's keys.
QByteArray encode(const QImage &image, const QByteArray &uri, qint64 mtime, qint64 size)
{
    QByteArray png;
    // Room for the rows uncompressed, so that the writer's callback does not allocate.
    png.reserve(qsizetype(image.width()) * image.height() * 3 + image.height() + 65536);
    PngSink sink{&png, {}};
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
    if (!writer)
        return {};
    png_infop info = png_create_info_struct(writer);
    if (!info) {
        png_destroy_write_struct(&writer, nullptr);
        return {};
    }
    png_set_write_fn(writer, &sink, onWrite, onFlush);
    QByteArray mtimeText = QByteArray::number(mtime), sizeText = QByteArray::number(size), uriText = uri;
    char keyUri[] = "Thumb::URI", keyMTime[] = "Thumb::MTime", keySize[] = "Thumb::Size", keySoftware[] = "Software";
    char software[] = "pictralite";
    png_text texts[4] = {};
    char *keys[4] = {keyUri, keyMTime, keySize, keySoftware};
    char *values[4] = {uriText.data(), mtimeText.data(), sizeText.data(), software};
    for (int i = 0; i < 4; ++i) {
        texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
        texts[i].key = keys[i];
        texts[i].text = values[i];
        texts[i].text_length = std::strlen(values[i]);
    }
    std::unique_ptr<uchar[]> row(new (std::nothrow) uchar[size_t(image.width()) * 3]);
    const bool ok = row && writePng(writer, info, image, texts, 4, row.get());
    png_destroy_write_struct(&writer, &info);
    return ok ? png : QByteArray();
}

bool writeThumbnail(const QString &file, const QByteArray &png)
{
    detail::AtomicFile out(file);
    if (!out.open() || !out.write(png.constData(), png.size()) || !out.commit())
        return false;
    // A new file is made as the umask allows; thumbnails are the user's alone.
    return ::chmod(QFile::encodeName(file).constData(), 0600) == 0;
}

// The keys a thumbnail carries and the size of its picture, read from the PNG's chunks:
// every chunk's length is checked against what is left, and the text chunks against
// their CRC. False for anything that is not a whole, plain PNG of a size we accept.
struct Header
{
    quint32 width = 0, height = 0;
    QByteArray uri, mtime, size;
};

bool readHeader(const QByteArray &data, Header &header)
{
    const char *p = data.constData();
    const qsizetype n = data.size();
    if (n < 8 + 25 || std::memcmp(p, kSignature, 8) != 0)
        return false;
    qsizetype at = 8;
    bool first = true;
    while (true) {
        if (n - at < 12)
            return false;
        const quint32 length = be32(p + at);
        if (length > quint32(n - at - 12))
            return false;
        const char *type = p + at + 4;
        const char *body = p + at + 8;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13)
                return false;
            header.width = be32(body);
            header.height = be32(body + 4);
            if (header.width == 0 || header.height == 0 || header.width > kMaxSide || header.height > kMaxSide)
                return false;
            first = false;
        } else if (std::memcmp(type, "tEXt", 4) == 0) {
            if (crc32(type, qsizetype(length) + 4) != be32(body + length))
                return false;
            const char *zero = static_cast<const char *>(std::memchr(body, '\0', length));
            if (zero) {
                const QByteArray key(body, zero - body);
                const quint32 valueLength = quint32(body + length - zero - 1);
                QByteArray *target = key == "Thumb::URI"     ? &header.uri
                                     : key == "Thumb::MTime" ? &header.mtime
                                     : key == "Thumb::Size"  ? &header.size
                                                             : nullptr;
                if (target && valueLength <= kMaxTextBytes)
                    *target = QByteArray(zero + 1, valueLength);
            }
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return true;
        }
        at += qsizetype(length) + 12;
    }
}

// readHeader over the bytes as they are read, for a file of fileSize bytes: the same
// checks, chunk by chunk, keeping no more of a chunk than a key and value we compare.
class ChunkWalker
{
public:
    explicit ChunkWalker(qint64 fileSize)
        : m_fileSize(fileSize)
    {}

    // False from the first byte that makes the file no PNG we accept.
    bool consume(const uchar *p, size_t n)
    {
        while (n > 0) {
            switch (m_state) {
            case State::Signature: {
                const size_t k = std::min(n, size_t(8) - m_have);
                if (std::memcmp(p, kSignature + m_have, k) != 0)
                    return fail();
                step(p, n, k);
                if (m_have == 8)
                    startChunk();
                break;
            }
            case State::ChunkHead: {
                const size_t k = std::min(n, size_t(8) - m_have);
                std::memcpy(m_chunkHead + m_have, p, k);
                step(p, n, k);
                if (m_have == 8 && !openChunk())
                    return fail();
                break;
            }
            case State::Body: {
                const size_t k = size_t(std::min<qint64>(qint64(n), m_left));
                if (m_kind == Kind::Text)
                    m_crc = crc32(reinterpret_cast<const char *>(p), qsizetype(k), m_crc);
                if (m_keep)
                    m_body.append(reinterpret_cast<const char *>(p), qsizetype(k));
                m_left -= qint64(k);
                step(p, n, k);
                if (m_left == 0) {
                    if (m_kind == Kind::Header && !takeHeader())
                        return fail();
                    m_state = State::Crc;
                    m_have = 0;
                }
                break;
            }
            case State::Crc: {
                const size_t k = std::min(n, size_t(4) - m_have);
                std::memcpy(m_crcBytes + m_have, p, k);
                step(p, n, k);
                if (m_have == 4) {
                    if (m_kind == Kind::Text && !takeText())
                        return fail();
                    startChunk();
                }
                break;
            }
            case State::Done:
                return true;
            case State::Failed:
                return false;
            }
        }
        return true;
    }

    // Up to and with the IEND chunk's head, every check passed.
    bool done() const { return m_state == State::Done; }
    const Header &header() const { return m_header; }
    // Whether only chunks that leave the pixels as they are (texts, time, pixel size)
    // came between the header and the first image data.
    bool plainBeforeImage() const { return m_plain; }

private:
    enum class State { Signature, ChunkHead, Body, Crc, Done, Failed };
    enum class Kind { Header, Text, Other };
    // The longest key we compare ("Thumb::MTime"), its zero and the longest value.
    static constexpr quint32 kMaxKept = 12 + 1 + kMaxTextBytes;

    void step(const uchar *&p, size_t &n, size_t k)
    {
        p += k;
        n -= k;
        m_have += k;
        m_at += qint64(k);
    }

    bool fail()
    {
        m_state = State::Failed;
        return false;
    }

    void startChunk()
    {
        m_state = State::ChunkHead;
        m_have = 0;
    }

    bool openChunk()
    {
        const qint64 start = m_at - 8;
        if (m_fileSize - start < 12)
            return false;
        const quint32 length = be32(m_chunkHead);
        if (qint64(length) > m_fileSize - start - 12)
            return false;
        const char *type = m_chunkHead + 4;
        m_left = length;
        m_have = 0;
        m_keep = false;
        m_body.clear();
        if (m_first) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13)
                return false;
            m_first = false;
            m_kind = Kind::Header;
            m_keep = true;
        } else if (std::memcmp(type, "tEXt", 4) == 0) {
            m_kind = Kind::Text;
            m_crc = crc32(type, 4);
            m_keep = length <= kMaxKept;
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            m_state = State::Done;
            return true;
        } else {
            m_kind = Kind::Other;
            if (std::memcmp(type, "IDAT", 4) == 0)
                m_seenImage = true;
            else if (!m_seenImage && std::memcmp(type, "tIME", 4) != 0 && std::memcmp(type, "pHYs", 4) != 0
                     && std::memcmp(type, "zTXt", 4) != 0 && std::memcmp(type, "iTXt", 4) != 0)
                m_plain = false;
        }
        m_state = length == 0 ? State::Crc : State::Body;
        return true;
    }

    bool takeHeader()
    {
        m_header.width = be32(m_body.constData());
        m_header.height = be32(m_body.constData() + 4);
        return m_header.width != 0 && m_header.height != 0 && m_header.width <= kMaxSide && m_header.height <= kMaxSide;
    }

    bool takeText()
    {
        if (m_crc != be32(m_crcBytes))
            return false;
        if (!m_keep)
            return true;
        const char *body = m_body.constData();
        const char *zero = static_cast<const char *>(std::memchr(body, '\0', size_t(m_body.size())));
        if (zero) {
            const QByteArray key(body, zero - body);
            const quint32 valueLength = quint32(body + m_body.size() - zero - 1);
            QByteArray *target = key == "Thumb::URI"     ? &m_header.uri
                                 : key == "Thumb::MTime" ? &m_header.mtime
                                 : key == "Thumb::Size"  ? &m_header.size
                                                         : nullptr;
            if (target && valueLength <= kMaxTextBytes)
                *target = QByteArray(zero + 1, valueLength);
        }
        return true;
    }

    const qint64 m_fileSize;
    State m_state = State::Signature;
    Kind m_kind = Kind::Other;
    qint64 m_at = 0; // bytes consumed
    size_t m_have = 0; // of the signature, chunk head or CRC
    qint64 m_left = 0; // of the chunk's body
    char m_chunkHead[8] = {};
    char m_crcBytes[4] = {};
    quint32 m_crc = 0;
    bool m_first = true, m_keep = false, m_seenImage = false, m_plain = true;
    QByteArray m_body;
    Header m_header;
};

bool describes(const Header &header, const QByteArray &uri, qint64 mtime, qint64 size)
{
    bool mtimeOk = false, sizeOk = false;
    return header.uri == uri && header.mtime.toLongLong(&mtimeOk) == mtime && mtimeOk
           && header.size.toLongLong(&sizeOk) == size && sizeOk;
}

// The thumbnail read whole and decoded by the general PNG decoder: for what the plain
// reader below does not take (another program's colour types, depths or colour chunks).
std::optional<QImage> readWholeThumbnail(const QString &file, const QByteArray &uri, qint64 mtime, qint64 size,
                                         QSize atLeast)
{
    QFile in;
    const int fd = openPlainThumbnail(file);
    if (fd < 0)
        return std::nullopt;
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    if (in.size() > kMaxFileBytes)
        return std::nullopt;
    const QByteArray data = in.read(kMaxFileBytes + 1);
    if (data.size() != in.size() || data.size() > kMaxFileBytes)
        return std::nullopt;
    Header header;
    if (!readHeader(data, header) || !describes(header, uri, mtime, size))
        return std::nullopt;
    if (qint64(header.width) < atLeast.width() || qint64(header.height) < atLeast.height())
        return std::nullopt;
    detail::Progress progress(nullptr, nullptr);
    Result<QImage> image = detail::decodePng(QByteArrayView(data), progress);
    if (!image || image->isNull() || image->width() != int(header.width) || image->height() != int(header.height))
        return std::nullopt;
    return std::move(image).value();
}

// Where the plain reader puts the rows: into the picture at its own size, or reduced to
// the size it is shown at as they come, so that the whole picture is never held.
class RowSink
{
public:
    // showAt no larger than size either way.
    RowSink(QSize size, QSize showAt)
    {
        if (showAt != size)
            m_reduction.emplace(size, showAt);
        m_image = QImage(showAt, QImage::Format_RGB32);
        if (m_reduction) {
            m_row.emplace(*m_reduction);
            for (int r = 0; r < showAt.height(); ++r)
                m_capacity = std::max(m_capacity, m_reduction->endRow(r) - m_reduction->firstRow(r));
            m_width = size.width();
            m_ring.resize(size_t(m_capacity) * size_t(m_width));
            m_rows.resize(size_t(m_capacity));
        }
    }

    bool isNull() const { return m_image.isNull(); }

    // Source row y (8-bit RGB), rows in order.
    void take(int y, const uchar *rgb)
    {
        if (!m_reduction) {
            toRgb32(rgb, reinterpret_cast<quint32 *>(m_image.scanLine(y)), m_image.width());
            return;
        }
        toRgb32(rgb, slot(y), m_width);
        const int height = m_image.height();
        while (m_next < height && m_reduction->endRow(m_next) - 1 <= y) {
            const int first = m_reduction->firstRow(m_next), count = m_reduction->endRow(m_next) - first;
            for (int k = 0; k < count; ++k)
                m_rows[size_t(k)] = slot(first + k);
            m_row->addAll(m_next, m_rows.data());
            m_row->finish(reinterpret_cast<quint32 *>(m_image.scanLine(m_next)));
            ++m_next;
        }
    }

    QImage image() const { return m_image; }

private:
    static void toRgb32(const uchar *rgb, quint32 *out, int width)
    {
        for (int x = 0; x < width; ++x)
            out[x] = 0xff000000u | quint32(rgb[3 * x]) << 16 | quint32(rgb[3 * x + 1]) << 8 | rgb[3 * x + 2];
    }

    quint32 *slot(int y) { return m_ring.data() + size_t(y % m_capacity) * size_t(m_width); }

    std::optional<detail::AreaReduction> m_reduction;
    std::optional<detail::AreaReduction::Row> m_row;
    QImage m_image;
    // The last source rows a result row takes, by row number modulo m_capacity.
    std::vector<quint32> m_ring;
    std::vector<const quint32 *> m_rows;
    int m_capacity = 1, m_width = 0;
    int m_next = 0; // the next result row
};

constexpr size_t kPieceBytes = 64 << 10;

// libpng's state for reading one thumbnail file in pieces; everything with a destructor
// lives here, outside the frames libpng's errors jump back to.
struct PlainReader
{
    explicit PlainReader(qint64 fileSize)
        : left(fileSize)
        , walker(fileSize)
    {}
    ~PlainReader()
    {
        png_destroy_read_struct(&png, &info, nullptr);
        if (fd >= 0)
            ::close(fd);
    }

    int fd = -1;
    qint64 left; // of the file as it was when opened
    std::unique_ptr<uchar[]> piece{new uchar[kPieceBytes]};
    size_t pos = 0, have = 0;
    ChunkWalker walker;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

void readPiece(png_structp png, png_bytep out, size_t length)
{
    auto *r = static_cast<PlainReader *>(png_get_io_ptr(png));
    while (length > 0) {
        if (r->pos == r->have) {
            if (r->left <= 0)
                png_error(png, "truncated");
            ssize_t got;
            do
                got = ::read(r->fd, r->piece.get(), size_t(std::min<qint64>(r->left, qint64(kPieceBytes))));
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                png_error(png, "truncated");
            r->left -= got;
            r->pos = 0;
            r->have = size_t(got);
        }
        const size_t k = std::min(length, r->have - r->pos);
        if (!r->walker.consume(r->piece.get() + r->pos, k))
            png_error(png, "refused");
        std::memcpy(out, r->piece.get() + r->pos, k);
        r->pos += k;
        out += k;
        length -= k;
    }
}

[[noreturn]] void onReadError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

enum class Plain { Yes, No, Refused };

// Reads up to the image data: Yes for 8-bit RGB, not interlaced, with nothing before the
// image data that changes its pixels. Only plain values live in this frame.
Plain readPlainInfo(PlainReader &r)
{
    if (setjmp(png_jmpbuf(r.png)))
        return Plain::Refused;
    png_read_info(r.png, r.info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(r.png, r.info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    if (depth != 8 || colourType != PNG_COLOR_TYPE_RGB || interlace != PNG_INTERLACE_NONE
        || !r.walker.plainBeforeImage() || png_get_rowbytes(r.png, r.info) != size_t(width) * 3)
        return Plain::No;
    return Plain::Yes;
}

// Reads the rows into sink and the chunks after them. Only plain values live in this frame.
bool readPlainRows(PlainReader &r, int height, uchar *row, RowSink &sink)
{
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    for (int y = 0; y < height; ++y) {
        png_read_row(r.png, row, nullptr);
        sink.take(y, row);
    }
    png_read_end(r.png, nullptr);
    return true;
}

// The thumbnail in file when it describes the file (uri, mtime, size) and reaches
// atLeast, at showAt when that is not empty (else at its own size). The file is read in
// pieces and its rows taken as they come.
std::optional<QImage> readThumbnail(const QString &file, const QByteArray &uri, qint64 mtime, qint64 size,
                                    QSize atLeast, QSize showAt)
{
    const int fd = openPlainThumbnail(file);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    PlainReader r(qint64(st.st_size));
    r.fd = fd;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onReadError, onWarning);
    if (!r.png)
        return std::nullopt;
    r.info = png_create_info_struct(r.png);
    if (!r.info)
        return std::nullopt;
    png_set_read_fn(r.png, &r, readPiece);
    png_set_user_limits(r.png, kMaxSide, kMaxSide);
    png_set_benign_errors(r.png, 1);
    // Every chunk's CRC still checks the bytes; zlib's own sum of the inflated data
    // only repeats that (photos keep both).
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    // The walker reads the texts.
    static const png_byte text[] = "tEXt\0zTXt\0iTXt";
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, text, 3);

    switch (readPlainInfo(r)) {
    case Plain::Refused:
        return std::nullopt;
    case Plain::No: {
        std::optional<QImage> image = readWholeThumbnail(file, uri, mtime, size, atLeast);
        if (image && !showAt.isEmpty() && image->size() != showAt)
            image = detail::reduceForDisplay(*image, showAt);
        return image && !image->isNull() ? image : std::nullopt;
    }
    case Plain::Yes:
        break;
    }
    const QSize own(int(r.walker.header().width), int(r.walker.header().height));
    if (own.width() < atLeast.width() || own.height() < atLeast.height())
        return std::nullopt;
    const QSize to = showAt.isEmpty() ? own : showAt;
    // A reduction as the rows come, else the whole picture reduced after.
    const bool asTheyCome = to == own || (to.width() <= own.width() && to.height() <= own.height());
    RowSink sink(own, asTheyCome ? to : own);
    std::unique_ptr<uchar[]> row(new uchar[size_t(own.width()) * 3]);
    if (sink.isNull() || !readPlainRows(r, own.height(), row.get(), sink) || !r.walker.done()
        || !describes(r.walker.header(), uri, mtime, size))
        return std::nullopt;
    QImage image = sink.image();
    if (image.size() != to)
        image = detail::reduceForDisplay(image, to);
    if (image.isNull())
        return std::nullopt;
    return image;
}

} // namespace

QString thumbnailFolder()
{
    QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
    if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
        cache = QDir::homePath() + QStringLiteral("/.cache");
    while (cache.size() > 1 && cache.endsWith(u'/'))
        cache.chop(1);
    return cache + QStringLiteral("/thumbnails");
}

QByteArray thumbnailUri(const QString &path)
{
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded();
}

QString thumbnailPath(const QString &path, int longestSide)
{
    const char *folder = folderName(longestSide);
    if (!folder)
        return {};
    const QByteArray md5 = QCryptographicHash::hash(thumbnailUri(path), QCryptographicHash::Md5).toHex();
    return thumbnailFolder() + u'/' + QLatin1StringView(folder) + u'/' + QLatin1StringView(md5)
           + QStringLiteral(".png");
}

bool storeThumbnail(const QString &path, const QImage &image)
{
    // Whatever is not written anew goes: the modification time counts whole seconds, so
    // an old thumbnail could pass for one of a file rewritten within the same second.
    const auto dropOld = [&path](int side) { QFile::remove(thumbnailPath(path, side)); };
    const auto dropAll = [&] {
        for (const int side : kWritten)
            dropOld(side);
        return false;
    };
    qint64 mtime = 0, size = 0;
    if (image.isNull() || !fileStamp(path, mtime, size))
        return dropAll();
    const QByteArray uri = thumbnailUri(path);
    const QString root = thumbnailFolder();
    if (!QDir().mkpath(QFileInfo(root).path()) || !makePrivateFolder(root))
        return dropAll();
    try {
        // Largest first, each from the one before: the photo itself is reduced once. A photo
        // that fits the smaller folder goes there alone, at its own size.
        const int imageLongest = std::max(image.width(), image.height());
        QImage from = image;
        bool ok = true;
        for (auto it = kWritten.rbegin(); it != kWritten.rend(); ++it) {
            const int side = *it;
            if (side > kWritten.front() && imageLongest <= kWritten.front()) {
                dropOld(side);
                continue;
            }
            const int longest = std::max(from.width(), from.height());
            QImage thumb = from;
            if (longest > side) {
                // Sized from the photo's own sides, whichever copy it is reduced from.
                const int w = image.width(), h = image.height();
                const QSize to = w >= h ? QSize(side, std::max(1, int((qint64(h) * side + w / 2) / w)))
                                        : QSize(std::max(1, int((qint64(w) * side + h / 2) / h)), side);
                thumb = detail::reduceForDisplay(from, to);
            } else if (thumb.format() != QImage::Format_RGB32) {
                thumb = thumb.convertToFormat(QImage::Format_RGB32);
            }
            if (thumb.isNull())
                return dropAll();
            const QString folder = root + u'/' + QLatin1StringView(folderName(side));
            const QByteArray png = encode(thumb, uri, mtime, size);
            if (!makePrivateFolder(folder) || png.isEmpty() || !writeThumbnail(thumbnailPath(path, side), png)) {
                dropOld(side);
                ok = false;
            }
            from = thumb;
        }
        return ok;
    } catch (const std::bad_alloc &) {
        return dropAll();
    }
}

namespace {

std::optional<QImage> findThumbnail(const QString &path, QSize atLeast, QSize showAt)
{
    qint64 mtime = 0, size = 0;
    if (atLeast.isEmpty() || !fileStamp(path, mtime, size))
        return std::nullopt;
    const QByteArray uri = thumbnailUri(path);
    const int longest = std::max(atLeast.width(), atLeast.height());
    try {
        for (const SizeFolder &f : kFolders) {
            // No thumbnail in this folder is longer than its side.
            if (f.side < longest)
                continue;
            if (auto image = readThumbnail(thumbnailPath(path, f.side), uri, mtime, size, atLeast, showAt))
                return image;
        }
    } catch (const std::bad_alloc &) {
    }
    return std::nullopt;
}

} // namespace

std::optional<QImage> loadThumbnail(const QString &path, QSize atLeast)
{
    return findThumbnail(path, atLeast, QSize());
}

std::optional<QImage> loadThumbnailForShowing(const QString &path, QSize size)
{
    return findThumbnail(path, size, size);
}

} // namespace pictra::imaging
