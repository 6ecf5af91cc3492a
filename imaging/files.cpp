#include "imaging/files.h"

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include "imaging/atomicfile.h"
#include "imaging/bmp.h"
#include "imaging/effects.h"
#include "imaging/heif.h"
#include "imaging/jpegcodec.h"
#include "imaging/parallel.h"
#include "imaging/pcx.h"
#include "imaging/pixelmemory.h"
#include "imaging/png.h"
#include "imaging/preflight.h"
#include "imaging/progress.h"
#include "imaging/sniff.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pictra::imaging {

using namespace detail;

namespace {

// Compressed files are read into memory whole; nothing real comes near this.
constexpr qint64 kMaxCompressedFile = qint64(1) << 30;

// Files of at least kParallelReadBlocks blocks of kReadBlock bytes are read on the
// worker threads.
constexpr qint64 kReadBlock = qint64(1) << 20;
// The block count is rounded up, so the parallel path starts just above 3 MiB: 3 MiB and one byte
// make 4 blocks.
constexpr qint64 kParallelReadBlocks = 4;

// Written in blocks of this size so that progress and abort have points in between.
constexpr qint64 kWriteBlock = qint64(1) << 20;

enum class SaveFormat { Jpeg, Png, Bmp, Tiff };

// Goes by what follows the last dot, in either case: "a.PNG" is PNG. Other names, "a.heic" or one
// with no suffix included, get JPEG data under the name as given.
SaveFormat saveFormatFor(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == u"png")
        return SaveFormat::Png;
    if (suffix == u"bmp")
        return SaveFormat::Bmp;
    if (suffix == u"tif" || suffix == u"tiff")
        return SaveFormat::Tiff;
    return SaveFormat::Jpeg;
}

// Composites straight-alpha ARGB32 onto white, in place, and relabels it opaque.
QImage flattenOntoWhite(QImage image)
{
    // Undoes premultiplied alpha where there is any, since the blend below multiplies by alpha
    // itself. A failed conversion gives a null image, which callers must check for.
    image = std::move(image).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        return image;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const int a = qAlpha(p);
            if (a == 255)
                continue;
            // White's share of the blend, scaled by 255; the 127 added below rounds to nearest. A
            // black channel at alpha 128 gives (0 + 32385 + 127) / 255 = 127, and alpha 0 gives
            // 255 whatever the colour was.
            const int white = 255 * (255 - a);
            line[x] = qRgb((qRed(p) * a + white + 127) / 255, (qGreen(p) * a + white + 127) / 255,
                           (qBlue(p) * a + white + 127) / 255);
        }
    }
    // Only the label changes, no pixel is touched. That is valid because the alpha byte is now 255
    // throughout: qRgb sets it, and the skipped pixels had it already.
    image.reinterpretAsFormat(QImage::Format_RGB32);
    return image;
}

// Format_RGB32 in sRGB, transparency on white.
Result<QImage> normalise(QImage image)
{
    if (image.isNull())
        return outOfMemoryFailure();
    const QColorSpace space = image.colorSpace();
    // An image without a valid colour space is taken to be sRGB already and keeps its values.
    const bool convert = space.isValid() && space != QColorSpace(QColorSpace::SRgb);
    if (image.hasAlphaChannel()) {
        // Converted before the flattening, so that the blend with white works on sRGB values.
        if (convert)
            image.convertToColorSpace(QColorSpace::SRgb);
        image = flattenOntoWhite(std::move(image));
    } else {
        if (image.format() != QImage::Format_RGB32)
            image = std::move(image).convertToFormat(QImage::Format_RGB32);
        // The format conversion above may have run out of memory; the null image then falls
        // through to the check below.
        if (convert && !image.isNull())
            image.convertToColorSpace(QColorSpace::SRgb);
    }
    if (image.isNull())
        return outOfMemoryFailure();
    // The tag has done its work: converted and untagged photos leave here alike, with no colour
    // space set.
    image.setColorSpace(QColorSpace());
    return image;
}

// Returns the file's bytes from the start, as many as its size was on entry. Bytes appended later
// are left out; a file that shrinks meanwhile fails instead of giving a short result.
Result<QByteArray> readWhole(QFile &file)
{
    const qint64 size = file.size();
    if (size > kMaxCompressedFile)
        return fail(QStringLiteral("file too large"));
    if (!file.seek(0))
        return fail(QStringLiteral("read error: ") + file.errorString());
    QByteArray data;
    data.resize(size);
    if (data.size() != size)
        return outOfMemoryFailure();
    // A large file is read in blocks on the worker threads: most of a read from the page
    // cache is filling the fresh buffer's pages, which then happens in parallel.
    const qint64 blocks = (size + kReadBlock - 1) / kReadBlock;
    if (blocks < kParallelReadBlocks || workerThreads() <= 1) {
        if (file.read(data.data(), size) != size)
            return fail(QStringLiteral("read error: ") + file.errorString());
        return data;
    }
    const int fd = file.handle();
    // Fetched once, before the threads start: the non-const data() may detach the array. The bands
    // then write to ranges that do not overlap, so the buffer needs no lock.
    char *const bytes = data.data();
    // Shared by the bands: once one of them stores an errno value, the others stop before their
    // next read.
    std::atomic<int> error = 0;
    forRowBands(
        int(blocks), 1,
        [&](int begin, int end) {
            // Block numbers become byte offsets, the last one cut at the file's end: for 4.5 MiB,
            // block 4 runs from 4 MiB to 4.5 MiB.
            qint64 at = begin * kReadBlock;
            const qint64 stop = std::min(size, end * kReadBlock);
            while (at < stop && error.load(std::memory_order_relaxed) == 0) {
                // pread takes its own offset and leaves the descriptor's position alone, so the
                // threads can share one descriptor. It may return less than asked, hence the loop;
                // an interrupted call (EINTR) is simply repeated.
                const ssize_t got = ::pread(fd, bytes + at, size_t(stop - at), off_t(at));
                if (got > 0)
                    at += got;
                else if (got == 0)
                    error = EIO; // cut short while read
                else if (errno != EINTR)
                    error = errno;
            }
        },
        0);
    if (const int e = error.load(); e != 0)
        return fail(QStringLiteral("read error: ") + QString::fromLocal8Bit(std::strerror(e)));
    return data;
}

Result<QImage> readWithQt(QIODevice &file, FileFormat format)
{
    configureImageLimits();
    if (!file.seek(0))
        return fail(QStringLiteral("read error: ") + file.errorString());
    QImageReader reader(&file, formatName(format));
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels)
        return fail(QStringLiteral("image too large"));
    QImage image;
    if (!reader.read(&image))
        return fail(QString::fromLatin1(formatName(format)).toUpper() + QStringLiteral(": ") + reader.errorString());
    return image;
}

// Opens a plain file for reading. The open never waits (a FIFO without a writer would
// block it for good), and FIFOs, sockets, devices and folders are refused.
Result<void> openPlainFile(QFile &file, const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOCTTY keeps a terminal opened by mistake from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return fail(QStringLiteral("cannot open file: ") + QString::fromLocal8Bit(std::strerror(errno)));
    struct stat info;
    // Asks about the open descriptor, not the path, so what is checked is what will be read even
    // if the path is replaced in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("cannot open file: not a plain file"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking mode was needed for the open alone. QFile takes over the descriptor in the last
    // of these steps, so after a failure in any of them it is still to be closed here; after
    // success file closes it.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(QStringLiteral("cannot open file: ") + file.errorString());
    }
    return {};
}

// A file's whole bytes decoded, by the decoder of the format they hold.
Result<QImage> decodeBytes(const QByteArray &data, Progress &progress)
{
    const FileFormat format = sniffFormat(QByteArrayView(data).first(std::min<qsizetype>(data.size(), kSniffBytes)));
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    switch (format) {
    case FileFormat::Jpeg:
        return decodeJpeg(data, progress);
    case FileFormat::Png:
        if (const QString problem = checkPng(buffer); !problem.isEmpty())
            return fail(problem);
        return decodePng(data, progress);
    case FileFormat::Bmp:
        if (const QString problem = checkBmp(buffer); !problem.isEmpty())
            return fail(problem);
        return decodeBmp(data, progress);
    case FileFormat::Tiff:
        if (const QString problem = checkTiff(buffer); !problem.isEmpty())
            return fail(problem);
        return readWithQt(buffer, format);
    case FileFormat::Pcx:
        return decodePcx(data, progress);
    case FileFormat::Heif:
        return decodeHeif(data, progress);
    case FileFormat::FlashPix:
        return fail(QStringLiteral("FlashPix is not supported"));
    case FileFormat::Unknown:
        break;
    }
    return fail(QStringLiteral("unknown file format"));
}

// The file at path decoded; kept, when given, gets the bytes decoded (the whole file),
// from which decodeBytes gives the same pixels.
Result<QImage> decode(const QString &path, Progress &progress, QByteArray *kept = nullptr)
{
    QFile file;
    if (Result<void> opened = openPlainFile(file, path); !opened)
        return opened.failure();
    const QByteArray head = file.peek(kSniffBytes);
    const FileFormat format = sniffFormat(head);
    switch (format) {
    case FileFormat::Jpeg:
    case FileFormat::Png:
    case FileFormat::Bmp:
    case FileFormat::Pcx:
    case FileFormat::Heif: {
        // The size checks run on the file before it is read whole.
        QString problem;
        if (format == FileFormat::Png)
            problem = checkPng(file);
        else if (format == FileFormat::Bmp)
            problem = checkBmp(file);
        if (!problem.isEmpty())
            return fail(problem);
        Result<QByteArray> data = readWhole(file);
        if (!data)
            return data.failure();
        Result<QImage> image = decodeBytes(*data, progress);
        if (image && kept)
            *kept = std::move(*data);
        return image;
    }
    case FileFormat::Tiff: {
        const QString problem = checkTiff(file);
        if (!problem.isEmpty())
            return fail(problem);
        Result<QImage> image = readWithQt(file, format);
        if (image && kept) {
            // Read from the file by Qt's reader; the same reader gives the same pixels
            // from its bytes.
            Result<QByteArray> data = readWhole(file);
            *kept = data ? std::move(*data) : QByteArray();
        }
        return image;
    }
    case FileFormat::FlashPix:
        return fail(QStringLiteral("FlashPix is not supported"));
    case FileFormat::Unknown:
        break;
    }
    return fail(QStringLiteral("unknown file format"));
}

// The pixels a save encodes: Format_RGB32, transparency on white.
Result<QImage> savedPixels(const QImage &image)
{
    // A shallow copy: the steps below detach before they write, so the caller's image stays as it
    // is. An opaque Format_RGB32 image goes through with its pixels shared. Unlike normalise, this
    // converts no colour space.
    QImage pixels = image;
    if (pixels.hasAlphaChannel())
        pixels = flattenOntoWhite(std::move(pixels));
    else if (pixels.format() != QImage::Format_RGB32)
        pixels = std::move(pixels).convertToFormat(QImage::Format_RGB32);
    if (pixels.isNull())
        return outOfMemoryFailure();
    return pixels;
}

// A PNG, BMP or TIFF file's bytes, by Qt's writers.
Result<QByteArray> encodeWithQt(const QImage &pixels, SaveFormat format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    const char *name = format == SaveFormat::Png ? "png" : format == SaveFormat::Bmp ? "bmp" : "tiff";
    QImageWriter writer(&buffer, name);
    // TIFF compressed (Qt's writer offers LZW): a working image of a photo whose file
    // was small stays small.
    if (format == SaveFormat::Tiff)
        writer.setCompression(1);
    if (!writer.write(pixels))
        return fail(QStringLiteral("cannot encode: ") + writer.errorString());
    buffer.close();
    return bytes;
}

// Marks a file control busy for one operation; a second one started meanwhile (from a
// progress callback that processes events, or another thread) is refused.
class BusyGuard
{
public:
    explicit BusyGuard(std::atomic<bool> &busy)
        : m_busy(busy)
        , m_owner(!busy.exchange(true))
    {}
    ~BusyGuard()
    {
        if (m_owner)
            m_busy = false;
    }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;
    bool refused() const { return !m_owner; }

private:
    std::atomic<bool> &m_busy;
    bool m_owner;
};

} // namespace

// Patterns come in both cases for platforms that match names case-sensitively; a mixed ".Jpg" is
// then not listed, though load would accept it.
QString photoFileFilter()
{
    return QStringLiteral("画像ファイル (*.bmp *.BMP *.jpg *.JPG *.jpeg *.JPEG *.tif *.TIF *.tiff *.TIFF "
                          "*.pcx *.PCX *.png *.PNG *.heic *.HEIC *.heif *.HEIF)");
}

void configureImageLimits()
{
    // The largest accepted photo at 16 bits a channel with alpha, in megabytes.
    constexpr int limitMb = int((kMaxPixels * 8 + (1 << 20) - 1) >> 20);
    QImageReader::setAllocationLimit(limitMb);
    configureHeap();
    startWorkers();
}

StopToken FileControl::newJob()
{
    std::lock_guard lock(m_lock);
    m_stop = StopToken();
    return m_stop;
}

void FileControl::requestAbort()
{
    std::lock_guard lock(m_lock);
    m_stop.requestStop();
}

bool FileControl::abortRequested() const
{
    std::lock_guard lock(m_lock);
    return m_stop.stopRequested();
}

Result<QImage> FileControl::load(const QString &path, QByteArray *bytes)
{
    return load(path, newJob(), bytes);
}

Result<QImage> FileControl::load(const QString &path, const StopToken &stop, QByteArray *bytes)
{
    if (bytes)
        bytes->clear();
    return run(stop, bytes, [&](Progress &progress) { return decode(path, progress, bytes); });
}

Result<QImage> FileControl::loadBytes(const QByteArray &bytes)
{
    return loadBytes(bytes, newJob());
}

Result<QImage> FileControl::loadBytes(const QByteArray &bytes, const StopToken &stop)
{
    return run(stop, nullptr, [&](Progress &progress) { return decodeBytes(bytes, progress); });
}

Result<QImage> FileControl::run(const StopToken &stop, QByteArray *bytes,
                                const std::function<Result<QImage>(Progress &)> &decodeWith)
{
    BusyGuard busy(m_busy);
    if (busy.refused())
        return fail(QStringLiteral("file control busy"));
    Progress progress(&onProgress, stop.flag());
    const auto aborted = [bytes] {
        if (bytes)
            bytes->clear();
        return abortedFailure();
    };
    if (!progress.report(0))
        return aborted();

    Result<QImage> decoded = decodeWith(progress);
    if (!decoded)
        return decoded;
    if (!progress.report(99))
        return aborted();
    Result<QImage> image = normalise(std::move(decoded).value());
    if (!image) {
        if (bytes)
            bytes->clear();
        return image;
    }
    // Large photos from Qt's readers move to huge pages: the effects run over them again
    // and again.
    *image = inPixelMemory(std::move(*image));
    if (!progress.report(100))
        return aborted();
    return image;
}

Result<void> FileControl::save(const QImage &image, const QString &path, int quality)
{
    return save(image, path, quality, newJob());
}

Result<void> FileControl::save(const QImage &image, const QString &path, int quality, const StopToken &stop)
{
    BusyGuard busy(m_busy);
    if (busy.refused())
        return fail(QStringLiteral("file control busy"));
    Progress progress(&onProgress, stop.flag());
    if (!progress.report(0))
        return abortedFailure();
    if (image.isNull())
        return fail(QStringLiteral("no image"));

    Result<QImage> pixels = savedPixels(image);
    if (!pixels)
        return pixels.failure();

    AtomicFile out(path);
    if (!out.open())
        return fail(out.errorString());

    const SaveFormat format = saveFormatFor(path);
    if (format == SaveFormat::Jpeg) {
        Result<void> written = encodeJpeg(*pixels, quality, out, progress, 1, 99);
        if (!written)
            return written;
    } else {
        Result<QByteArray> encoded = encodeWithQt(*pixels, format);
        if (!encoded)
            return encoded.failure();
        const QByteArray &bytes = *encoded;
        if (!progress.report(50))
            return abortedFailure();
        if (!out.reserve(bytes.size()))
            return fail(out.errorString());
        for (qint64 done = 0; done < bytes.size();) {
            const qint64 block = qMin(kWriteBlock, bytes.size() - done);
            if (!out.write(bytes.constData() + done, block))
                return fail(out.errorString());
            done += block;
            if (!progress.reportPart(done, bytes.size(), 50, 99))
                return abortedFailure();
        }
    }
    if (!progress.report(99))
        return abortedFailure();
    if (!out.commit())
        return fail(out.errorString());
    progress.report(100);
    return {};
}

FileControl::CutsEnd FileControl::saveCuts(const QImage &photo, const std::vector<Cut> &cuts, int quality, Failure *why)
{
    return saveCuts(photo, cuts, quality, newJob(), why);
}

FileControl::CutsEnd FileControl::saveCuts(const QImage &photo, const std::vector<Cut> &cuts, int quality,
                                           const StopToken &stop, Failure *why)
{
    Failure failure;
    const auto ended = [&](CutsEnd end, Failure reason) {
        if (why)
            *why = std::move(reason);
        return end;
    };
    BusyGuard busy(m_busy);
    if (busy.refused())
        return ended(CutsEnd::SaveFailed, fail(QStringLiteral("file control busy")));
    Progress progress(&onProgress, stop.flag());
    if (!progress.report(0))
        return ended(CutsEnd::Aborted, abortedFailure());

    // Files [0, limit) are made; the run ends at limit, with end and failure, or after
    // the last file.
    std::size_t limit = cuts.size();
    CutsEnd end = CutsEnd::Saved;
    const auto endAt = [&](std::size_t at, CutsEnd how, Failure reason) {
        if (at < limit) {
            limit = at;
            end = how;
            failure = std::move(reason);
        }
    };

    // The JPEG files are cut a band at a time as their strips are encoded, all at once;
    // the others are cut whole and encoded one by one after them. Nothing is in place
    // before every file is written, so the order of the encodes does not show.
    std::vector<PolygonCut> plans;
    for (std::size_t i = 0; i < limit; ++i) {
        Result<PolygonCut> plan = PolygonCut::plan(photo, cuts[i].xs, cuts[i].ys, kWhite);
        if (!plan) {
            endAt(i, CutsEnd::CutFailed, plan.failure());
            break;
        }
        plans.push_back(std::move(*plan));
    }
    std::vector<std::unique_ptr<AtomicFile>> files;
    for (std::size_t i = 0; i < limit; ++i) {
        files.push_back(std::make_unique<AtomicFile>(cuts[i].path));
        if (!files.back()->open()) {
            endAt(i, CutsEnd::SaveFailed, fail(files.back()->errorString()));
            files.pop_back();
        }
    }
    if (!progress.report(1))
        return ended(CutsEnd::Aborted, abortedFailure());

    // The sizes are cut a band at a time: no image of the photo's size comes that a
    // kept mapping would serve.
    releaseKeptMemory();
    std::vector<JpegTarget> jpegs;
    std::vector<std::size_t> jpegFiles;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < limit; ++i) {
        if (saveFormatFor(cuts[i].path) != SaveFormat::Jpeg) {
            others.push_back(i);
            continue;
        }
        const PolygonCut *plan = &plans[i];
        jpegs.push_back({plan->size(),
                         [plan](QImage &rows, int first) {
                             plan->rows(first, first + rows.height(), rows.bits(), rows.bytesPerLine());
                         },
                         [plan](int first, int rows) { return plan->inPhoto(first, first + rows); }, files[i].get()});
        jpegFiles.push_back(i);
    }
    const int jpegTo = others.empty() ? 98 : 80;
    std::size_t reached = 0;
    if (Result<void> written = encodeJpegs(jpegs, quality, progress, 1, jpegTo, reached); !written) {
        if (progress.aborted())
            return ended(CutsEnd::Aborted, abortedFailure());
        endAt(jpegFiles[reached], CutsEnd::SaveFailed, written.failure());
    }
    for (std::size_t n = 0; n < others.size() && others[n] < limit; ++n) {
        const std::size_t i = others[n];
        Result<QImage> cut = cutPolygon(photo, cuts[i].xs, cuts[i].ys, kWhite);
        if (!cut) {
            endAt(i, CutsEnd::CutFailed, cut.failure());
            break;
        }
        Result<QByteArray> encoded = encodeWithQt(*cut, saveFormatFor(cuts[i].path));
        if (!encoded)
            endAt(i, CutsEnd::SaveFailed, encoded.failure());
        else if (!files[i]->reserve(encoded->size()) || !files[i]->write(encoded->constData(), encoded->size()))
            endAt(i, CutsEnd::SaveFailed, fail(files[i]->errorString()));
        if (!progress.reportPart(qint64(n) + 1, qint64(others.size()), jpegTo, 98))
            return ended(CutsEnd::Aborted, abortedFailure());
    }
    plans.clear();

    // Every file's last byte is written; in place in order, up to the first failure.
    if (!progress.report(99))
        return ended(CutsEnd::Aborted, abortedFailure());
    // Their folders are synced once, after the last rename (on every way out).
    QStringList renamedFolders;
    struct SyncFolders
    {
        const QStringList &folders;
        ~SyncFolders()
        {
            for (const QString &folder : folders)
                (void)syncFolderOf(folder + QStringLiteral("/."));
        }
    } syncFolders{renamedFolders};
    for (std::size_t i = 0; i < limit; ++i) {
        if (progress.aborted())
            return ended(CutsEnd::Aborted, abortedFailure());
        if (!files[i]->commit(AtomicFile::FolderSync::Later)) {
            endAt(i, CutsEnd::SaveFailed, fail(files[i]->errorString()));
            break;
        }
        const QString folder = QFileInfo(files[i]->path()).absolutePath();
        if (!renamedFolders.contains(folder))
            renamedFolders << folder;
        if (onPlaced)
            onPlaced(i);
    }
    if (end == CutsEnd::Saved)
        progress.report(100);
    return ended(end, std::move(failure));
}

Result<QImage> loadImage(const QString &path)
{
    // A control of its own for this one call: it cannot be busy, and no one else can reach it to
    // abort.
    return FileControl().load(path);
}

Result<void> saveImage(const QImage &image, const QString &path, int quality)
{
    return FileControl().save(image, path, quality);
}

// For display: JPEG and HEIF go to decoders that are told the size needed, the rest load in full.
// The result is normalised as in load but is not moved to pixel memory.
Result<QImage> loadImageForShowing(const QString &path, QSize atLeast)
{
    // True when either side is zero or negative, which leaves no size to aim for.
    if (atLeast.isEmpty())
        return loadImage(path);
    QFile file;
    if (Result<void> opened = openPlainFile(file, path); !opened)
        return opened.failure();
    const FileFormat format = sniffFormat(file.peek(kSniffBytes));
    // Loads by path, so the file is opened and sniffed a second time.
    if (format != FileFormat::Jpeg && format != FileFormat::Heif)
        return loadImage(path);
    Result<QByteArray> data = readWhole(file);
    if (!data)
        return data.failure();
    // Progress takes pointers, so both the flag and the empty callback are named objects that
    // outlive it. The flag is const and false: this load cannot be aborted.
    const std::atomic<bool> abort = false;
    std::function<void(int)> silent;
    Progress progress(&silent, &abort);
    Result<QImage> decoded = format == FileFormat::Jpeg ? decodeJpegAtLeast(*data, atLeast, progress)
                                                        : decodeHeifAtLeast(*data, atLeast, progress);
    if (!decoded)
        return decoded;
    return normalise(std::move(decoded).value());
}

} // namespace pictra::imaging
