#pragma once

#include <QImage>

namespace pictra::imaging {

// A new Format_RGB32 image of width x height (both > 0), null when memory is short.
// Large images get their own mapping backed by huge pages where the system offers
// them, so that filling a fresh 100 MB result does not take tens of thousands of page
// faults; the mapping is returned to the system when the last copy goes.
QImage newRgb32Image(int width, int height);

} // namespace pictra::imaging
