#include "imaging/pixelmemory.h"

#include <cstdint>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace pictra::imaging {

namespace {

#ifdef __linux__
constexpr size_t kHugePage = size_t(2) << 20;
constexpr qint64 kOwnMappingFrom = qint64(8) << 20; // bytes

struct Mapping
{
    void *start;
    size_t length;
};

void unmap(void *info)
{
    auto *m = static_cast<Mapping *>(info);
    munmap(m->start, m->length);
    delete m;
}

// A mapping of at least bytes that starts on a huge-page boundary.
Mapping *mapPixels(size_t bytes)
{
    const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    const size_t over = length + kHugePage;
    void *raw = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (start + over > aligned + length)
        munmap(reinterpret_cast<void *>(aligned + length), start + over - (aligned + length));
    madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);
    auto *m = new (std::nothrow) Mapping{reinterpret_cast<void *>(aligned), length};
    if (!m)
        munmap(reinterpret_cast<void *>(aligned), length);
    return m;
}
#endif

} // namespace

QImage newRgb32Image(int width, int height)
{
#ifdef __linux__
    const qint64 bytesPerLine = qint64(width) * 4;
    if (width > 0 && height > 0 && bytesPerLine * height >= kOwnMappingFrom) {
        Mapping *m = mapPixels(size_t(bytesPerLine * height));
        if (!m)
            return {};
        QImage image(static_cast<uchar *>(m->start), width, height, bytesPerLine, QImage::Format_RGB32, unmap, m);
        if (image.isNull())
            unmap(m);
        return image;
    }
#endif
    return QImage(width, height, QImage::Format_RGB32);
}

} // namespace pictra::imaging
