#pragma once

#include <QImage>

namespace pictra::imaging {

// A new Format_RGB32 image of width x height (both > 0), null when memory is short.
// Large images get their own mapping backed by huge pages where the system offers
// them, so that filling a fresh 100 MB result does not take tens of thousands of page
// faults. When the last copy goes, the mapping is kept for the next image of about its
// size (its pixels are then those of the image before: every caller writes them all)
// and returned to the system when the next image does not fit it.
QImage newRgb32Image(int width, int height);

// image in that memory when it is a Format_RGB32 image large enough to get it there: a
// copy when its pixels lie elsewhere (as Qt's readers leave them), image itself when
// they are there already or memory is short.
QImage inPixelMemory(QImage image);

} // namespace pictra::imaging
