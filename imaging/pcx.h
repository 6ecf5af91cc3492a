#pragma once

#include "imaging/progress.h"
#include "imaging/result.h"

#include <QByteArrayView>
#include <QImage>

namespace pictra::imaging::detail {

// Decodes a whole PCX file held in memory: 1, 2 and 4 bits with 1 plane, 1 bit with 2 to
// 4 planes (16-colour header palette), 8 bits with 1 plane (the 256-colour palette at the
// end when the file holds one, else grey levels), 8 bits with 3 planes (RGB) or 4 planes
// (RGB and alpha, as Format_ARGB32). Every header field is checked before anything is
// allocated; data that ends before the last line is an error. Progress runs from 0 to 99.
Result<QImage> decodePcx(QByteArrayView data, Progress &progress);

} // namespace pictra::imaging::detail
