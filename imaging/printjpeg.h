#pragma once

#include "imaging/result.h"

#include <QByteArray>
#include <QImage>
#include <QString>

namespace pictra::imaging {

// Writes image as a JPEG meant for a photo printer: quality 1..100 (4:4:4 chroma at 90
// and above), dpi in the JFIF header and in Exif (XResolution, YResolution in inches),
// Exif ColorSpace sRGB and an sRGB ICC profile. The file is replaced atomically: a failed
// write leaves the old file whole; a folder that does not exist is an error.
Result<void> savePrintJpeg(const QImage &image, const QString &path, int quality, int dpi);

// The Exif body ("Exif\0\0" and big-endian TIFF data) with dpi and ColorSpace sRGB.
QByteArray printExif(int dpi);

} // namespace pictra::imaging
