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

#include <png.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

std::optional<QImage> readThumbnail(const QString &file, const QByteArray &uri, qint64 mtime, qint64 size,
                                    QSize atLeast)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxFileBytes)
        return std::nullopt;
    const QByteArray data = in.read(kMaxFileBytes + 1);
    if (data.size() != in.size() || data.size() > kMaxFileBytes)
        return std::nullopt;
    Header header;
    if (!readHeader(data, header))
        return std::nullopt;
    bool mtimeOk = false, sizeOk = false;
    if (header.uri != uri || header.mtime.toLongLong(&mtimeOk) != mtime || !mtimeOk
        || header.size.toLongLong(&sizeOk) != size || !sizeOk)
        return std::nullopt;
    if (qint64(header.width) < atLeast.width() || qint64(header.height) < atLeast.height())
        return std::nullopt;
    detail::Progress progress(nullptr, nullptr);
    Result<QImage> image = detail::decodePng(QByteArrayView(data), progress);
    if (!image || image->isNull() || image->width() != int(header.width) || image->height() != int(header.height))
        return std::nullopt;
    return std::move(image).value();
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

std::optional<QImage> loadThumbnail(const QString &path, QSize atLeast)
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
            if (auto image = readThumbnail(thumbnailPath(path, f.side), uri, mtime, size, atLeast))
                return image;
        }
    } catch (const std::bad_alloc &) {
    }
    return std::nullopt;
}

} // namespace pictra::imaging
