// libFuzzer target for the PCX reader: any input either fails cleanly or yields an image
// within the accepted size whose every pixel can be read.
#include "imaging/files.h"
#include "imaging/pcx.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace pictra::imaging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    detail::Progress progress(nullptr, nullptr);
    const Result<QImage> decoded =
        detail::decodePcx(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)), progress);
    if (!decoded.ok()) {
        if (decoded.failure().reason.isEmpty())
            std::abort();
        return 0;
    }
    const QImage &image = decoded.value();
    if (image.isNull() || qint64(image.width()) * image.height() > kMaxPixels)
        std::abort();
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        std::abort();
    // Read every pixel, so that the sanitizers see the whole buffer; opaque images must
    // be opaque everywhere.
    static volatile quint32 sink;
    const bool opaque = image.format() == QImage::Format_RGB32;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (opaque && qAlpha(line[x]) != 255)
                std::abort();
            sink = line[x];
        }
    }
    return 0;
}
