#pragma once

#include "imaging/progress.h"
#include "imaging/result.h"

#include <QByteArrayView>
#include <QImage>

namespace pictra::imaging::detail {

// Decodes a whole PNG file held in memory into Format_RGB32 in sRGB, transparency
// (an alpha channel or a tRNS colour, on every colour type) composited onto white.
// The colour chunks are applied in this order of precedence: cICP, iCCP, sRGB (no
// conversion), then gAMA and cHRM (a gAMA of 1/2.2 with sRGB's or no primaries counts
// as sRGB). 16-bit samples stay 16-bit through the colour conversion and the compositing
// and are rounded to 8 bits once. Damaged or short data is an error. Progress runs from
// 0 to 99, by rows.
Result<QImage> decodePng(QByteArrayView data, Progress &progress);

} // namespace pictra::imaging::detail
