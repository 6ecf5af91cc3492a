#pragma once

#include <QByteArrayView>

namespace pictra::imaging::detail {

enum class FileFormat { Unknown, Jpeg, Png, Bmp, Tiff, Pcx, Heif, FlashPix };

// Bytes sniffFormat needs from the start of a file to recognise every format.
inline constexpr int kSniffBytes = 128;

// The format of a file from its first bytes; the extension plays no part.
FileFormat sniffFormat(QByteArrayView head);

const char *formatName(FileFormat format);

} // namespace pictra::imaging::detail
