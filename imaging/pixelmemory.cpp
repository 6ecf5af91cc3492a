#include "imaging/pixelmemory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "imaging/parallel.h"

#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pictra::imaging {

namespace {

#ifdef __linux__
constexpr size_t kHugePage = size_t(2) << 20;
constexpr qint64 kOwnMappingFrom = qint64(8) << 20; // bytes

// The mapping of the large image released last is kept for the next one of about its
// size: a fresh mapping costs a page fault and the zeroing of every page at its first
// write, and images of one size come in runs (the five size images, slider releases,
// turns). At most one is kept, and it goes back to the system before any new mapping
// is made, so that it never adds to the peak.
constexpr size_t kKeptUpTo = size_t(256) << 20; // bytes

struct Mapping
{
    void *start;
    size_t length;
};

std::mutex keptMutex;
Mapping *kept = nullptr;
// The mappings images hold now, by start (under keptMutex).
std::unordered_map<const void *, const Mapping *> held;

void release(Mapping *m)
{
    if (!m)
        return;
    munmap(m->start, m->length);
    delete m;
}

// Whether a mapping of length serves an image needing need bytes (both whole huge pages)
// without holding much memory it does not use.
bool serves(size_t length, size_t need)
{
    return length >= need && length - need <= std::max(need / 4, kHugePage);
}

// Takes the kept mapping when it serves need; otherwise gives it back to the system.
Mapping *takeKept(size_t need)
{
    Mapping *m = nullptr;
    {
        std::lock_guard lock(keptMutex);
        std::swap(m, kept);
    }
    if (m && serves(m->length, need))
        return m;
    release(m);
    return nullptr;
}

void unmap(void *info)
{
    auto *m = static_cast<Mapping *>(info);
    {
        std::lock_guard lock(keptMutex);
        held.erase(m->start);
        if (m->length <= kKeptUpTo)
            std::swap(m, kept);
    }
    release(m);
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

QImage newRgb32Image(int width, int height, Pixels pixels)
{
#ifdef __linux__
    const qint64 bytesPerLine = qint64(width) * 4;
    if (width > 0 && height > 0 && bytesPerLine * height >= kOwnMappingFrom) {
        const size_t bytes = size_t(bytesPerLine * height);
        const size_t need = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        Mapping *m = takeKept(need);
        if (m && m->length > need) {
            // The kept mapping's end lies beyond this image: its old pixels there go.
            madvise(static_cast<uchar *>(m->start) + need, m->length - need, MADV_DONTNEED);
        }
        if (m && pixels == Pixels::Zero) {
            // A fresh mapping is zero; a kept one holds the last image's pixels.
            auto *start = static_cast<uchar *>(m->start);
            forRowBands(height, width, [&](int begin, int end) {
                std::memset(start + qsizetype(begin) * bytesPerLine, 0, size_t(end - begin) * size_t(bytesPerLine));
            });
        }
        if (!m)
            m = mapPixels(bytes);
        if (!m)
            return {};
        QImage image(static_cast<uchar *>(m->start), width, height, bytesPerLine, QImage::Format_RGB32, unmap, m);
        if (image.isNull()) {
            unmap(m);
            return image;
        }
        std::lock_guard lock(keptMutex);
        held.emplace(m->start, m);
        return image;
    }
#endif
    QImage image(width, height, QImage::Format_RGB32);
    if (pixels == Pixels::Zero && !image.isNull())
        image.fill(0u);
    return image;
}

QImage inPixelMemory(QImage image)
{
#ifdef __linux__
    if (image.format() != QImage::Format_RGB32 || image.sizeInBytes() < kOwnMappingFrom)
        return image;
    {
        std::lock_guard lock(keptMutex);
        if (held.count(image.constBits()))
            return image;
    }
    QImage own = newRgb32Image(image.width(), image.height(), Pixels::WrittenWhole);
    if (own.isNull())
        return image; // the pixels where they are still serve
    const uchar *from = image.constBits();
    uchar *to = own.bits();
    const qsizetype fromStride = image.bytesPerLine(), toStride = own.bytesPerLine();
    const size_t rowBytes = size_t(image.width()) * 4;
    forRowBands(image.height(), image.width(), [&](int begin, int end) {
        for (int y = begin; y < end; ++y)
            std::memcpy(to + y * toStride, from + y * fromStride, rowBytes);
    });
    own.setDotsPerMeterX(image.dotsPerMeterX());
    own.setDotsPerMeterY(image.dotsPerMeterY());
    return own;
#else
    return image;
#endif
}

namespace {

#ifdef __linux__
// The mapping image holds alone, or null.
const Mapping *ownMapping(const QImage &image)
{
    if (image.isNull() || !image.isDetached())
        return nullptr;
    std::lock_guard lock(keptMutex);
    const auto it = held.find(image.constBits());
    return it == held.end() ? nullptr : it->second;
}
#endif

} // namespace

bool releaseRowsBefore(const QImage &image, int row)
{
#ifdef __linux__
    const Mapping *m = ownMapping(image);
    if (!m)
        return false;
    const size_t bytes = size_t(std::clamp(row, 0, image.height())) * size_t(image.bytesPerLine());
    const size_t whole = bytes / kHugePage * kHugePage;
    if (whole > 0)
        madvise(m->start, whole, MADV_DONTNEED);
    return true;
#else
    Q_UNUSED(image);
    Q_UNUSED(row);
    return false;
#endif
}

bool releaseRowsFrom(const QImage &image, int row)
{
#ifdef __linux__
    const Mapping *m = ownMapping(image);
    if (!m)
        return false;
    const size_t bytes = size_t(std::clamp(row, 0, image.height())) * size_t(image.bytesPerLine());
    const size_t from = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (from < m->length)
        madvise(static_cast<uchar *>(m->start) + from, m->length - from, MADV_DONTNEED);
    return true;
#else
    Q_UNUSED(image);
    Q_UNUSED(row);
    return false;
#endif
}

bool movePages(const QImage &from, qsizetype fromOffset, const QImage &to, qsizetype toOffset, qsizetype bytes)
{
#if defined(__linux__) && defined(MREMAP_DONTUNMAP)
    const Mapping *a = ownMapping(from);
    const Mapping *b = ownMapping(to);
    const auto whole = [](qsizetype n) { return n >= 0 && size_t(n) % kHugePage == 0; };
    if (!a || !b || a == b || bytes <= 0 || !whole(fromOffset) || !whole(toOffset) || !whole(bytes)
        || size_t(fromOffset + bytes) > a->length || size_t(toOffset + bytes) > b->length)
        return false;
    auto *source = static_cast<uchar *>(a->start) + fromOffset;
    auto *target = static_cast<uchar *>(b->start) + toOffset;
    // Pages of to already in memory stay: moving would only free them.
    unsigned char in = 0;
    if (mincore(target, 1, &in) != 0 || (in & 1))
        return false;
    // The source stays mapped, empty: its bytes read as zero, as after a release.
    return mremap(source, size_t(bytes), size_t(bytes), MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, target)
           != MAP_FAILED;
#else
    Q_UNUSED(from);
    Q_UNUSED(fromOffset);
    Q_UNUSED(to);
    Q_UNUSED(toOffset);
    Q_UNUSED(bytes);
    return false;
#endif
}

bool faultIn(const QImage &image, qsizetype from, qsizetype to)
{
#ifdef __linux__
    const Mapping *m = ownMapping(image);
    if (!m)
        return false;
#ifdef MADV_POPULATE_WRITE
    const auto page = size_t(sysconf(_SC_PAGESIZE));
    const size_t first = std::min(size_t(std::max<qsizetype>(0, from)) / kHugePage, m->length / kHugePage);
    const size_t end =
        std::min((size_t(std::max<qsizetype>(0, to)) + kHugePage - 1) / kHugePage, m->length / kHugePage);
    if (end <= first)
        return true;
    auto *start = static_cast<uchar *>(m->start) + first * kHugePage;
    const size_t perHuge = kHugePage / page;
    std::vector<unsigned char> in((end - first) * perHuge);
    if (mincore(start, (end - first) * kHugePage, in.data()) != 0)
        return true;
    // The huge pages with any page out of memory, by their index from start.
    std::vector<int> out;
    for (size_t i = 0; i < end - first; ++i) {
        const auto *v = in.data() + i * perHuge;
        if (!std::all_of(v, v + perHuge, [](unsigned char b) { return (b & 1) != 0; }))
            out.push_back(int(i));
    }
    if (out.empty())
        return true;
    forRowBands(
        int(out.size()), qint64(kHugePage / 4),
        [&](int b, int e) {
            for (int i = b; i < e; ++i)
                madvise(start + size_t(out[size_t(i)]) * kHugePage, kHugePage, MADV_POPULATE_WRITE);
        },
        0, int(out.size()));
#else
    Q_UNUSED(from);
    Q_UNUSED(to);
#endif
    return true;
#else
    Q_UNUSED(image);
    Q_UNUSED(from);
    Q_UNUSED(to);
    return false;
#endif
}

void releaseKeptMemory()
{
#ifdef __linux__
    Mapping *m = nullptr;
    {
        std::lock_guard lock(keptMutex);
        std::swap(m, kept);
    }
    release(m);
#endif
}

void trimHeap()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void configureHeap()
{
#ifdef __linux__
    static std::once_flag once;
    std::call_once(once, [] {
        // glibc raises its mmap threshold to the size of every large block freed (up to
        // 32 MB), after which encoded files and strips come from heaps that keep their
        // memory when freed: tens of megabytes held after a save. A fixed threshold keeps
        // blocks of 1 MB and more in mappings of their own, returned when freed.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
    });
#endif
}

} // namespace pictra::imaging
