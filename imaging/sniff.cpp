/*
 * Recognises an image format from a file's leading bytes. sniffFormat tries the fixed signatures
 * first, then the HEIF brands, then the PCX header fields, and the first match wins. Each test
 * checks the head's length before reading it, so a short or empty head simply fails to match.
 */
#include "imaging/sniff.h"

#include <cstring>

namespace pictra::imaging::detail {

namespace {

bool startsWith(QByteArrayView head, const char *magic, qsizetype length)
{
    // The length is passed in because the TIFF signatures contain a zero byte, where strlen would
    // stop.
    return head.size() >= length && std::memcmp(head.data(), magic, size_t(length)) == 0;
}

quint32 be32(const uchar *p)
{
    // Widened before shifting, so a top byte of 0x80 or more cannot overflow int; 00 00 00 18
    // gives 24.
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

// An ISO base media file whose major or compatible brands name a HEIF still image.
bool isHeif(QByteArrayView head)
{
    if (head.size() < 16 || std::memcmp(head.data() + 4, "ftyp", 4) != 0)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(head.data());
    const quint32 boxSize = be32(p);
    if (boxSize < 16)
        return false;
    // The box may run past the head, so brands beyond the bytes given go unseen. A box of 24 bytes
    // has brands at offsets 8, 16 and 20.
    const qsizetype end = qMin<qsizetype>(boxSize, head.size());
    static const char *const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"};
    for (qsizetype offset = 8; offset + 4 <= end; offset += 4) {
        if (offset == 12)
            continue; // minor version
        for (const char *brand : brands) {
            if (std::memcmp(head.data() + offset, brand, 4) == 0)
                return true;
        }
    }
    return false;
}

bool isPcx(QByteArrayView head)
{
    if (head.size() < 128)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(head.data());
    const bool version = p[1] == 0 || p[1] == 2 || p[1] == 3 || p[1] == 4 || p[1] == 5;
    const bool encoding = p[2] == 0 || p[2] == 1;
    const bool bits = p[3] == 1 || p[3] == 2 || p[3] == 4 || p[3] == 8;
    // Only the first byte is a fixed value; the others merely have to be plausible, so this test
    // is the weakest and runs last.
    return p[0] == 0x0a && version && encoding && bits;
}

} // namespace

FileFormat sniffFormat(QByteArrayView head)
{
    if (startsWith(head, "\xff\xd8\xff", 3))
        return FileFormat::Jpeg;
    if (startsWith(head, "\x89PNG\r\n\x1a\n", 8))
        return FileFormat::Png;
    if (startsWith(head, "BM", 2) && head.size() >= 26)
        return FileFormat::Bmp;
    if (startsWith(head, "II*\0", 4) || startsWith(head, "MM\0*", 4))
        return FileFormat::Tiff;
    // OLE compound file, the container FlashPix uses.
    if (startsWith(head, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8))
        return FileFormat::FlashPix;
    if (isHeif(head))
        return FileFormat::Heif;
    if (isPcx(head))
        return FileFormat::Pcx;
    return FileFormat::Unknown;
}

const char *formatName(FileFormat format)
{
    switch (format) {
    case FileFormat::Jpeg:
        return "jpeg";
    case FileFormat::Png:
        return "png";
    case FileFormat::Bmp:
        return "bmp";
    case FileFormat::Tiff:
        return "tiff";
    case FileFormat::Pcx:
        return "pcx";
    case FileFormat::Heif:
        return "heif";
    case FileFormat::FlashPix:
        return "fpx";
    case FileFormat::Unknown:
        break;
    }
    return "";
}

} // namespace pictra::imaging::detail
