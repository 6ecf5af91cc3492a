#pragma once

#include "imaging/progress.h"
#include "imaging/result.h"

#include <QByteArrayView>
#include <QImage>

namespace pictra::imaging::detail {

// Decodes the primary image of a HEIF/HEIC file held in memory, with its rotation,
// mirroring and crop applied, 8 bits a channel, its colour profile as the image's
// colour space (Format_RGB32, or Format_ARGB32 with an alpha plane). Progress runs from
// 0 to 99.
Result<QImage> decodeHeif(QByteArrayView data, Progress &progress);

// For showing only: the largest thumbnail the file carries when it covers atLeast
// (upright), else the primary image as decodeHeif gives it.
Result<QImage> decodeHeifAtLeast(QByteArrayView data, QSize atLeast, Progress &progress);

} // namespace pictra::imaging::detail
