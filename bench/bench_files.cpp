// decode: loading a 6000 x 4000 photo-like JPEG (quality 95, 4:4:4) into Format_RGB32,
// beside libjpeg-turbo's tjbench decompressing the same file to BGRX.
// decode_camera: loading that photo as a camera writes it (quality 92, 4:2:0, standard
// tables, one scan without restart markers) beside tjbench decompressing it on one
// thread; the goal is at most half of that.
// reload: loading the program's own working image of that photo (quality 100, written in
// restart intervals), beside tjbench decompressing that file on one thread.
// save_q100: saving that photo as JPEG at quality 100 (4:4:4) until its last byte is
// handed to the file, beside the linear floor of the same work on the program's threads:
// tjbench's one-thread compress of the same pixels at quality 100, 4:4:4, from BGRX,
// divided by the worker count. The commit after it (fsync and rename: the disk, which
// tjbench never touches) is timed on a line of its own, with the whole save.
// save_q100_threads: that save beside the same strips encoded by plain libjpeg on the
// same threads into memory made ready before (no file, no fresh pages): what this
// machine's threads give for the work when all run at once, against which the save's
// own costs (the file, the pool, the order of writing) show.
// Both sides use the accurate integer DCT and 4-byte pixels; each side is the median of
// several runs (tjbench's runs each average over a second of repeats).
#include "benchutil.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "imaging/files.h"
#include "imaging/jpegcodec.h"
#include "imaging/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

using namespace pictra;

namespace {

// Binary PPM (3 bytes a pixel), the input tjbench compresses from.
bool writePpm(const QImage &image, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray data = QByteArrayLiteral("P6\n") + QByteArray::number(image.width()) + ' '
                      + QByteArray::number(image.height()) + "\n255\n";
    const qsizetype header = data.size();
    data.resize(header + qsizetype(image.width()) * image.height() * 3);
    char *out = data.data() + header;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            *out++ = char(qRed(line[x]));
            *out++ = char(qGreen(line[x]));
            *out++ = char(qBlue(line[x]));
        }
    }
    return file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Encodes strips of rows rows of image (Format_RGB32) as the program's strips are made,
// each a JPEG of its own at quality 100 with 4:4:4 chroma, on the worker threads into
// buffers made ready before: the median over runs runs in milliseconds, 0 on failure.
double plainStripsMs(const QImage &image, int rows, int runs)
{
    const int count = (image.height() + rows - 1) / rows;
    std::vector<std::vector<unsigned char>> buffers(size_t(count),
                                                    std::vector<unsigned char>(size_t(image.width()) * rows * 4));
    std::atomic<bool> failed{false};
    const auto encodeStrip = [&](int i) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        unsigned char *out = buffers[size_t(i)].data();
        unsigned long size = buffers[size_t(i)].size();
        jpeg_mem_dest(&cinfo, &out, &size);
        const int first = i * rows;
        cinfo.image_width = JDIMENSION(image.width());
        cinfo.image_height = JDIMENSION(std::min(rows, image.height() - first));
        cinfo.input_components = 4;
        cinfo.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 100, TRUE);
        cinfo.dct_method = JDCT_ISLOW;
        cinfo.comp_info[0].h_samp_factor = 1;
        cinfo.comp_info[0].v_samp_factor = 1;
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            auto row = const_cast<JSAMPROW>(image.constScanLine(first + int(cinfo.next_scanline)));
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        // A strip that outgrew its buffer got a new one from libjpeg.
        if (out != buffers[size_t(i)].data()) {
            failed = true;
            std::free(out);
        }
        jpeg_destroy_compress(&cinfo);
    };
    for (int i = 0; i < count; ++i) // warm-up, and every buffer's pages in memory
        encodeStrip(i);
    const double ms =
        bench::medianMs([&] { imaging::forEachWatched(count, encodeStrip, [](int) { return true; }); }, runs);
    return failed ? 0 : ms;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    imaging::configureImageLimits();
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    const QImage photo = bench::makePhoto(6000, 4000);
    const qint64 pixels = qint64(photo.width()) * photo.height();
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    const QString ppm = dir.filePath(QStringLiteral("photo.ppm"));
    const QString saved = dir.filePath(QStringLiteral("saved.jpg"));
    if (!imaging::saveImage(photo, jpeg, 95).ok() || !writePpm(photo, ppm)) {
        std::fprintf(stderr, "bench_files: cannot write the test files\n");
        return 1;
    }

    bool failed = false;
    const double decodeMs = bench::medianMs([&] { failed |= !imaging::loadImage(jpeg).ok(); }, 9);
    const double tjDecodeMs = bench::tjbenchMs({jpeg}, -1, pixels);
    bench::report(QStringLiteral("decode"), decodeMs, QStringLiteral("tjbench decompress"), tjDecodeMs);

    const QString camera = dir.filePath(QStringLiteral("camera.jpg"));
    if (!bench::writeCameraJpeg(photo, camera, 92)) {
        std::fprintf(stderr, "bench_files: cannot write the camera file\n");
        return 1;
    }
    const double cameraMs = bench::medianMs([&] { failed |= !imaging::loadImage(camera).ok(); }, 9);
    const double tjCameraMs = bench::tjbenchMs({camera}, -1, pixels);
    bench::report(QStringLiteral("decode_camera"), cameraMs, QStringLiteral("tjbench decompress, one thread"),
                  tjCameraMs);

    std::vector<double> writtenMs, commitMs, wholeMs;
    failed |= bench::timedSave(photo, saved, 100).wholeMs < 0; // warm-up
    for (int i = 0; i < 9 && !failed; ++i) {
        const bench::SaveTime save = bench::timedSave(photo, saved, 100);
        failed |= save.wholeMs < 0;
        writtenMs.push_back(save.writtenMs);
        commitMs.push_back(save.wholeMs - save.writtenMs);
        wholeMs.push_back(save.wholeMs);
    }
    if (failed) {
        std::fprintf(stderr, "bench_files: a save failed\n");
        return 1;
    }
    const double tjSaveMs = bench::tjbenchMs(
        {ppm, QStringLiteral("100"), QStringLiteral("-subsamp"), QStringLiteral("444"), QStringLiteral("-componly")}, 6,
        pixels);
    const int workers = bench::benchWorkers();
    bench::report(QStringLiteral("save_q100"), bench::median(writtenMs),
                  QStringLiteral("tjbench compress / %1").arg(workers), tjSaveMs / workers);
    std::printf("%s: then the commit (fsync, rename) %.1f ms, the whole save %.1f ms\n",
                qPrintable(bench::benchName(QStringLiteral("save_q100"))), bench::median(commitMs),
                bench::median(wholeMs));
    std::fflush(stdout);
    // The saved file's restart interval is the strip: rows a strip from the strip count.
    const int stripCount = imaging::detail::jpegStripCount(readFile(saved));
    if (stripCount > 1) {
        const int stripRows = ((photo.height() + 7) / 8 + stripCount - 1) / stripCount * 8;
        const double plainMs = plainStripsMs(photo, stripRows, 9);
        if (plainMs <= 0) {
            std::fprintf(stderr, "bench_files: a plain strip outgrew its buffer\n");
            return 1;
        }
        bench::report(QStringLiteral("save_q100_threads"), bench::median(writtenMs),
                      QStringLiteral("plain libjpeg, %1 strips on the workers into memory").arg(stripCount), plainMs);
    }

    // The file just saved is a working image as the program writes it.
    const double reloadMs = bench::medianMs([&] { failed |= !imaging::loadImage(saved).ok(); }, 9);
    const double tjReloadMs = bench::tjbenchMs({saved}, -1, pixels);
    bench::report(QStringLiteral("reload"), reloadMs, QStringLiteral("tjbench decompress"), tjReloadMs);

    if (failed) {
        std::fprintf(stderr, "bench_files: a load or save failed\n");
        return 1;
    }
    return 0;
}
