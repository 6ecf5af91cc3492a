#pragma once

#include "imaging/progress.h"
#include "imaging/result.h"

#include <QByteArrayView>
#include <QImage>

namespace pictra::imaging::detail {

// Decodes a whole BMP file held in memory: the OS/2 1.x core header, the OS/2 2.x
// headers (16 and 64 bytes) and the Windows headers of 40, 52, 56, 108 and 124 bytes; 1, 4 and 8 bits with a palette,
// 16 and 32 bits plain or with bit fields, 24 bits; 8- and 4-bit run-length data; bottom-up and top-down rows. Bit
// fields may be any contiguous mask of 1 to 32 bits (masks that are not contiguous or overlap are refused), each scaled
// to 8 bits as v * 255 / (2^n - 1), rounded. The pixel data starts where the file header says (an offset inside the
// headers is refused); a palette shorter than the header claims is read as far as
// it goes and missing entries are black. Run-length data must set every pixel. An alpha
// mask gives Format_ARGB32 (unless every alpha is 0, as some writers leave it), else
// Format_RGB32; a version 5 header's embedded ICC profile becomes the image's colour
// space. Every pixel of the result is written. Progress runs from 0 to 99.
Result<QImage> decodeBmp(QByteArrayView data, Progress &progress);

} // namespace pictra::imaging::detail
