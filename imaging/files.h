#pragma once

#include "imaging/result.h"
#include "imaging/stoptoken.h"

#include <QImage>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace pictra::imaging {

namespace detail {
class Progress;
}

// Photos above this many pixels are refused from their header, before decoding.
inline constexpr qint64 kMaxPixels = 250'000'000;

// File types the photo dialog offers: those of the kit's "BMP;JPG;TIF;PCX;FPX;PNG" that
// load (FlashPix does not), and HEIC/HEIF.
QString photoFileFilter();

// Raises Qt's image allocation limit so that photos up to kMaxPixels load, and starts the
// worker threads; called once at start-up (the default 128 MB stops at about 33 MP).
void configureImageLimits();

// One file control: loads and saves with progress reports and an abort request.
//
// Loaded images are Format_RGB32, upright (EXIF orientation and HEIF transforms applied),
// transparency flattened onto white. The format is taken from the content, never from
// the extension: JPEG, PNG, BMP, TIFF, PCX and HEIC/HEIF load; FlashPix and anything
// else unreadable fail.
//
// Saving: quality 1..100. ".jpg"/".jpeg" and any unknown extension are written as JPEG
// (4:4:4 chroma at quality 90 and above, 4:2:0 below), ".png", ".bmp", ".tif"/".tiff"
// in their own format. Every write replaces the file atomically: a failed or aborted
// save leaves the old file whole and no partial file.
class FileControl
{
public:
    // Called on the thread that runs the load or save with whole percentages 0..100,
    // rising, at real points of the work (per band of scanlines for JPEG; at least 0 and
    // 100 otherwise). It may call requestAbort().
    std::function<void(int percent)> onProgress;

    // The stop token of the next job, made when it is queued: requestAbort() stops it
    // also before it starts. Each job of a control gets its own.
    StopToken newJob();
    // The job of the latest token (running or queued) ends with a failure at its next
    // progress point, or at once when it has not started; may be called from any thread.
    void requestAbort();
    bool abortRequested() const;

    // Without a token, the operation makes its own as it starts. bytes, when given, gets
    // the file's bytes the photo was decoded from (emptied when the load fails), for
    // loadBytes.
    Result<QImage> load(const QString &path, QByteArray *bytes = nullptr);
    Result<QImage> load(const QString &path, const StopToken &stop, QByteArray *bytes = nullptr);
    // Decodes a file's bytes as load decodes the file: the same bytes give the same pixels.
    Result<QImage> loadBytes(const QByteArray &bytes);
    Result<QImage> loadBytes(const QByteArray &bytes, const StopToken &stop);
    Result<void> save(const QImage &image, const QString &path, int quality);
    Result<void> save(const QImage &image, const QString &path, int quality, const StopToken &stop);

    // One piece of saveCuts: the polygon cutPolygon takes, and the file it is saved to.
    struct Cut
    {
        std::array<int, 4> xs;
        std::array<int, 4> ys;
        QString path;
    };
    enum class CutsEnd { Saved, CutFailed, SaveFailed, Aborted };

    // Cuts each piece of photo as cutPolygon does (white off the photo) and saves it as
    // save() does, to the same bytes; the JPEG encodes of all pieces run at once on the
    // worker threads. Nothing is put in place before every file is written; then the
    // files replace the old ones in order, and the first failure (of a cut, an encode,
    // a write or a rename) ends the run there: the files before it are saved, it and
    // those after it left as they were. An abort leaves every file not yet in place as
    // it was. No whole cut is held for a JPEG file: its strips are cut as they are
    // encoded. Progress: 1 when the encodes start, 99 when every file is written, 100
    // when all are in place. why, when given, gets the failure.
    CutsEnd saveCuts(const QImage &photo, const std::vector<Cut> &cuts, int quality, Failure *why = nullptr);
    CutsEnd saveCuts(const QImage &photo, const std::vector<Cut> &cuts, int quality, const StopToken &stop,
                     Failure *why = nullptr);
    // Called on the thread of saveCuts after each file is in place, with its index.
    std::function<void(std::size_t placed)> onPlaced;

private:
    Result<QImage> run(const StopToken &stop, QByteArray *bytes,
                       const std::function<Result<QImage>(detail::Progress &)> &decodeWith);

    mutable std::mutex m_lock; // guards m_stop
    StopToken m_stop; // the latest job's
    std::atomic<bool> m_busy = false; // a load or save is running (a second one is refused)
};

// Without progress or abort.
Result<QImage> loadImage(const QString &path);

// A picture of the photo for showing in a box of atLeast device pixels: JPEG files
// decoded at 1/2, 1/4 or 1/8 of each side and HEIF files by a thumbnail they carry, when
// that still covers atLeast; the whole photo otherwise, as loadImage gives it. Only for
// showing: what is saved, cut or printed is always loaded whole.
Result<QImage> loadImageForShowing(const QString &path, QSize atLeast);
Result<void> saveImage(const QImage &image, const QString &path, int quality);

} // namespace pictra::imaging
