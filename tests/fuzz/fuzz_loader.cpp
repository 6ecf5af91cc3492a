// libFuzzer target for the photo loader: the input is written to a file and loaded the
// way the windows load a photo. Any input either fails with a reason or yields an opaque
// Format_RGB32 image within the accepted size, and the same image every time: the input
// is loaded twice with fresh memory filled with two different patterns (malloc'd memory
// through the sanitizer's allocation hook, pixel memory kept for reuse by a filled image
// released just before the second load), so a pixel the reader leaves unset shows as a
// difference.
//
// libFuzzer's limits are made to hold whatever threads the loader runs: its timeout
// alarm is acted on only when the fuzzing thread takes it, so a watchdog sends it there
// once an input has run past -timeout; and the peak memory (-rss_limit_mb) is checked
// after every input, so that a short peak between libFuzzer's once-a-second looks counts.
//
// PICTRA_FUZZ_FORMAT names the format this target is for ("jpeg", "png", ...): inputs
// the sniffer takes for another format are skipped. Without it every input is loaded.
#include "imaging/files.h"
#include "imaging/pixelmemory.h"
#include "imaging/sniff.h"

#include <QByteArrayView>
#include <QFile>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <csignal>
#include <thread>

#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace pictra::imaging;

namespace {

// The byte fresh allocations are filled with; 0 leaves them as they come.
std::atomic<int> fillByte{0};

// Allocations above this are left unfilled: filling makes every page resident, and
// readers may reserve large buffers that a short file never touches. Large images live
// in pixel memory, which the second load finds filled.
constexpr size_t kFillUpTo = size_t(8) << 20;

void onMalloc(const volatile void *pointer, size_t size)
{
    const int fill = fillByte.load(std::memory_order_relaxed);
    if (fill != 0 && pointer && size <= kFillUpTo)
        std::memset(const_cast<void *>(pointer), fill, size);
}

void onFree(const volatile void *) {}

// The -timeout and -rss_limit_mb given to libFuzzer (its defaults when not given).
long timeoutSeconds = 1200;
long rssLimitMb = 2048;

pthread_t fuzzingThread;
// When the running input started, in steady-clock nanoseconds; 0 between inputs.
std::atomic<long long> unitStart{0};

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void readLimits(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-timeout=", 0) == 0)
            timeoutSeconds = std::atol(arg.c_str() + 9);
        else if (arg.rfind("-rss_limit_mb=", 0) == 0)
            rssLimitMb = std::atol(arg.c_str() + 14);
    }
}

// Once an input has run past the timeout, sends the alarm to the fuzzing thread every
// half second until libFuzzer acts on it.
void watchdog()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long long start = unitStart.load();
        if (start == 0 || nowNs() - start <= (timeoutSeconds + 1) * 1'000'000'000LL)
            continue;
        struct sigaction current
        {};
        if (sigaction(SIGALRM, nullptr, &current) == 0 && current.sa_handler != SIG_DFL
            && current.sa_handler != SIG_IGN)
            pthread_kill(fuzzingThread, SIGALRM);
    }
}

void checkPeakMemory()
{
    if (rssLimitMb <= 0)
        return;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss / 1024 > rssLimitMb) {
        std::fprintf(stderr, "==%d== ERROR: libFuzzer: out-of-memory (used: %ldMb; exceeds: %ldMb)\n", int(getpid()),
                     long(usage.ru_maxrss / 1024), rssLimitMb);
        std::abort();
    }
}

QString inputPath()
{
    static const QString path = [] {
        const char *dir = std::getenv("TMPDIR");
        std::string base = dir && *dir ? dir : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        return QString::fromStdString(base + "/pictra-fuzz-" + std::to_string(getpid()));
    }();
    return path;
}

struct Loaded
{
    bool ok = false;
    QImage image;
};

// Loads the input with every fresh allocation filled with fill; pixel memory that a
// former image of this size left is refilled with it too.
Loaded loadFilled(int fill, QSize size)
{
    if (size.isValid()) {
        QImage poison = newRgb32Image(size.width(), size.height());
        if (!poison.isNull())
            poison.fill(uint(0x01010101u * uint(fill)));
    }
    fillByte.store(fill);
    Result<QImage> result = loadImage(inputPath());
    fillByte.store(0);
    Loaded loaded;
    loaded.ok = result.ok();
    if (!result.ok()) {
        if (result.failure().reason.isEmpty()) {
            std::fprintf(stderr, "failure without a reason\n");
            std::abort();
        }
        return loaded;
    }
    // A copy in plain memory, so that the pixel memory goes back for the next load.
    loaded.image = result.value().copy();
    return loaded;
}

void check(const QImage &image)
{
    if (image.isNull() || qint64(image.width()) * image.height() > kMaxPixels
        || image.format() != QImage::Format_RGB32) {
        std::fprintf(stderr, "bad image: %dx%d format %d\n", image.width(), image.height(), int(image.format()));
        std::abort();
    }
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(line[x]) != 255) {
                std::fprintf(stderr, "pixel %d,%d not opaque\n", x, y);
                std::abort();
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    readLimits(*argc, *argv);
    fuzzingThread = pthread_self();
    if (timeoutSeconds > 0)
        std::thread(watchdog).detach();
    configureImageLimits();
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
#ifdef PICTRA_FUZZ_FORMAT
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (QByteArrayView(
            detail::formatName(detail::sniffFormat(bytes.first(qMin<qsizetype>(bytes.size(), detail::kSniffBytes)))))
        != QByteArrayView(PICTRA_FUZZ_FORMAT))
        return -1;
#endif
    unitStart.store(nowNs());
    struct UnitEnd
    {
        ~UnitEnd()
        {
            unitStart.store(0);
            checkPeakMemory();
        }
    } unitEnd;
    {
        QFile file(inputPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    // The first load's pixel memory may hold what an earlier input left; the second's is
    // filled with its own pattern first.
    const Loaded first = loadFilled(0x5a, {});
    if (first.ok)
        check(first.image);
    const Loaded second = loadFilled(0xa5, first.ok ? first.image.size() : QSize());
    if (second.ok != first.ok) {
        std::fprintf(stderr, "loads of the same input disagree\n");
        std::abort();
    }
    if (first.ok && first.image != second.image) {
        std::fprintf(stderr, "image not fully defined: it differs with the memory it was made in\n");
        std::abort();
    }
    // The reduced picture the windows show comes another way for JPEG (scaled decoding)
    // and HEIF (thumbnails); the others load as above.
    const QByteArrayView head(reinterpret_cast<const char *>(data), qsizetype(qMin<size_t>(size, detail::kSniffBytes)));
    const detail::FileFormat format = detail::sniffFormat(head);
    if (format == detail::FileFormat::Jpeg || format == detail::FileFormat::Heif) {
        const Result<QImage> shown = loadImageForShowing(inputPath(), QSize(48, 64));
        if (shown.ok())
            check(shown.value());
        else if (shown.failure().reason.isEmpty())
            std::abort();
    }
    QFile::remove(inputPath());
    return 0;
}
