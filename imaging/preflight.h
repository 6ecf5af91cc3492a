#pragma once

#include <QByteArrayView>
#include <QString>

class QIODevice;

namespace pictra::imaging::detail {

// Checks of a file's structure made before a reader sees it, so that a file claiming
// more than it holds fails at once instead of making the reader allocate for it. Each
// returns an empty text when the file may be read, else why it may not.

// Every chunk lies inside the file (a text chunk claiming gigabytes makes libpng
// allocate them), the image size is accepted, the image data is long enough for it
// and the file ends with IEND.
QString checkPng(QIODevice &file);

// The size is accepted and uncompressed pixel data lies inside the file; run-length
// data sets every pixel (Qt leaves pixels that the runs skip, by a move code, a short
// line or an early end, as whatever the memory held).
QString checkBmp(QIODevice &file);

// The walk over run-length data (8 or 4 bits a pixel) behind checkBmp.
QString checkRunLengths(QByteArrayView data, bool fourBits, qint64 width, qint64 height);

// The size of the first image is accepted, and every large strip or tile holds enough
// bytes for what it decodes to, by the most its compression can expand (libtiff fills a
// strip that fails to decode, so a few bytes claiming a huge strip would cost it all),
// and the colour model has the samples it needs.
QString checkTiff(QIODevice &file);

} // namespace pictra::imaging::detail
