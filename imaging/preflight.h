#pragma once

#include <QString>

class QIODevice;

namespace pictra::imaging::detail {

// Checks of a file's structure made before a Qt reader sees it, so that a file claiming
// more than it holds fails at once instead of making the reader allocate for it. Each
// returns an empty text when the file may be read, else why it may not.

// Every chunk lies inside the file (a text chunk claiming gigabytes makes libpng
// allocate them), the image size is accepted, the image data is long enough for it
// and the file ends with IEND.
QString checkPng(QIODevice &file);

// The size is accepted and uncompressed pixel data lies inside the file.
QString checkBmp(QIODevice &file);

} // namespace pictra::imaging::detail
