// JPEG decoding beyond the plain path: files written in restart intervals decoded in
// strips on the worker threads (the same pixels as one piece, damage handled as one
// piece handles it), and pictures decoded reduced for showing in a small box.
#include "imaging/display.h"
#include "imaging/files.h"
#include "imaging/jpegcodec.h"
#include "imaging/parallel.h"
#include "imaging/progress.h"

#include "testenvironment.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>

#include <libheif/heif.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <jpeglib.h>

using namespace pictra::imaging;

namespace {

// Smooth colours with a fixed grain, like a photo.
QImage photo(int w, int h, bool grain = true)
{
    // Format_RGB32 keeps each pixel as one 32-bit QRgb, which is why a scan line can be written
    // through a QRgb pointer.
    QImage image(w, h, QImage::Format_RGB32);
    // The generator starts from the same state on each call, so equal sizes give equal pictures,
    // and offsets that a test picks in the encoded file stay put from run to run.
    quint32 state = 7;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top eight bits modulo 17 give 0 to 16, so the grain runs from -8 to 8. The state
            // moves on even with the grain turned off.
            const int n = grain ? int((state >> 24) % 17) - 8 : 0;
            // Red rises from left to right, green from top to bottom, and blue falls along the
            // diagonal. Halfway across, red is 40 + 180 / 2 = 130 before the grain. One n serves
            // all three channels, so the grain changes brightness more than hue.
            line[x] = qRgb(qBound(0, 40 + 180 * x / w + n, 255), qBound(0, 60 + 150 * y / h + n, 255),
                           qBound(0, 200 - 100 * (x + y) / (w + h) + n, 255));
        }
    }
    return image;
}

using pictra::test::readAll;

using pictra::test::writeAll;

// Offsets of the restart markers in the entropy-coded data.
QList<qsizetype> restartMarkers(const QByteArray &jpeg)
{
    QList<qsizetype> at;
    // The length is passed with the bytes, as for the other binary patterns here, some of which
    // hold zero bytes that would end a plain C string early.
    const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2));
    // Entropy-coded data writes a 0xff byte as 0xff 0x00, so 0xff followed by 0xd0 to 0xd7 there
    // is a real marker. The offset kept is that of the 0xff byte; the marker's number stands at
    // offset + 1.
    for (qsizetype i = scan + 2; i + 1 < jpeg.size(); ++i)
        if (uchar(jpeg[i]) == 0xff && uchar(jpeg[i + 1]) >= 0xd0 && uchar(jpeg[i + 1]) <= 0xd7)
            at << i;
    return at;
}

// The file a camera writes: one baseline scan without restart markers, luma sampled
// h x v times the chroma (grey: one component), the standard tables or tables fitted to
// the image (optimized).
QByteArray cameraJpeg(const QImage &image, int quality, int h, int v, bool grey = false, bool optimized = false)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error manager has to be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 libjpeg allocates the output itself and grows it as needed.
    // Both variables hold their final values once jpeg_finish_compress has run, and the buffer is
    // then the caller's to free.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(image.width());
    cinfo.image_height = JDIMENSION(image.height());
    cinfo.input_components = 4;
    // Blue, green, red and an unused byte is how a Format_RGB32 pixel lies in memory on a
    // little-endian machine, so the scan lines go in unconverted. The colour space must be set
    // before jpeg_set_defaults, which derives the file's colour space from it.
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    // This call resets the components and their sampling factors, so it has to come before the
    // factors are set below.
    if (grey)
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    // TRUE holds the quantization values to 255, the limit for a baseline file.
    jpeg_set_quality(&cinfo, quality, TRUE);
    // When set, libjpeg first gathers the symbol statistics of the whole image and then writes
    // Huffman tables holding just the codes that occur in it.
    cinfo.optimize_coding = optimized;
    // Only the first component is changed. The chroma components keep the 1 x 1 of the defaults,
    // so h and v are the ratio of luma to chroma samples: 2 and 2 give 4:2:0, with MCUs of 16 x 16
    // pixels.
    cinfo.comp_info[0].h_samp_factor = h;
    cinfo.comp_info[0].v_samp_factor = v;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const although the compressor only reads the row, hence the
        // cast. jpeg_write_scanlines advances next_scanline, which ends the loop.
        auto row = const_cast<JSAMPROW>(image.constScanLine(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // QByteArray copies the bytes here, so libjpeg's buffer can be freed right after.
    const QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// The outcome of one decode, kept in a form two decoders can be compared by. A failure leaves the
// image null, and two null images compare equal, so tests can compare the images without first
// asking whether the decodes succeeded.
struct Decoded
{
    bool ok = false;
    QImage image;
};

// Runs one decoder with an empty progress callback and an abort flag that stays false. The reason
// of a failure is dropped, so tests that check the reason call the decoder themselves.
Decoded decodeWith(const std::function<Result<QImage>(QByteArrayView, detail::Progress &)> &decoder,
                   const QByteArray &jpeg)
{
    std::function<void(int)> none;
    const std::atomic<bool> abort = false;
    // Progress is given the addresses of both objects, so they are declared before it and outlive
    // it.
    detail::Progress progress(&none, &abort);
    Result<QImage> r = decoder(jpeg, progress);
    return r ? Decoded{true, *r} : Decoded{};
}

// An APP1 Exif segment with the orientation tag, after SOI.
QByteArray withOrientation(const QByteArray &jpeg, int orientation)
{
    // A big-endian TIFF header: "MM", the number 42, the offset 8 of the first directory, and that
    // directory's entry count of 1.
    QByteArray tiff = QByteArray("MM\0\x2a\0\0\0\x08\0\x01", 10);
    // The one entry: tag 0x0112 (orientation), type 3 (a 16-bit number), count 1.
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);
    // The 16-bit value stands at the front of the entry's four-byte value field, high byte first:
    // orientation 6 becomes 00 06.
    tiff += char(0);
    tiff += char(orientation);
    // Two bytes fill up the value field and four zero bytes say that no further directory follows.
    tiff += QByteArray(2 + 4, '\0');
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    // A segment's length counts its own two bytes but not the marker. The TIFF part is 10 + 8 + 2
    // + 6 = 26 bytes, the body with its Exif prefix 32, so the length is 34, written 00 22.
    segment += char((body.size() + 2) >> 8);
    segment += char((body.size() + 2) & 0xff);
    return jpeg.left(2) + segment + body + jpeg.mid(2);
}

// A HEIC file of image with a thumbnail whose longer side is thumbSide; empty when no
// HEVC encoder is at hand.
QByteArray heicWithThumbnail(const QImage &source, int thumbSide)
{
    if (!heif_have_encoder_for_format(heif_compression_HEVC))
        return {};
    const int w = source.width(), h = source.height();
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    QByteArray bytes;
    // Each step runs only if the one before it succeeded. Whatever was not created stays null,
    // which the releases at the end test for, and a failure leaves bytes empty.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok
        && heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok
        && heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 90);
        int stride = 0;
        // The rows of the plane may be padded, so they are addressed by the stride libheif gives
        // back and not by 3 * w.
        uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = source.pixel(x, y);
                uint8_t *out = plane + y * stride + 3 * x;
                out[0] = uint8_t(qRed(p));
                out[1] = uint8_t(qGreen(p));
                out[2] = uint8_t(qBlue(p));
            }
        heif_image_handle *handle = nullptr;
        if (heif_context_encode_image(ctx, image, encoder, nullptr, &handle).code == heif_error_Ok) {
            // The thumbnail is encoded from the same pixels and tied to the main image through its
            // handle, so it has to follow the main encode. The handle is released at once; the
            // context keeps the encoded item for the write.
            heif_image_handle *thumb = nullptr;
            heif_context_encode_thumbnail(ctx, image, handle, encoder, nullptr, thumbSide, &thumb);
            if (thumb)
                heif_image_handle_release(thumb);
            heif_image_handle_release(handle);
            // libheif hands the finished file to a callback. The last argument of
            // heif_context_write arrives there as userdata, here the byte array to append to. The
            // lambda captures nothing, as it must to become a plain C function pointer.
            heif_writer writer{};
            writer.writer_api_version = 1;
            writer.write = [](heif_context *, const void *data, size_t size, void *userdata) {
                static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
                return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
            };
            heif_context_write(ctx, &writer, &bytes);
        }
    }
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(ctx);
    return bytes;
}

} // namespace

// The decode tests share a pattern: make a JPEG, ask jpegStripCount or jpegSplitBands whether it
// will be decoded in parts, then decode it with the dividing decoder and with its serial
// counterpart and demand equal results. Strips need restart markers; bands are cut from files
// without them. Asking for the count matters, since a file that quietly fell back to one piece
// would pass the comparison without testing anything. A slot ending in _data supplies the rows for
// the slot of the same name.
class TestJpegDecode : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first test.
    void initTestCase() { configureImageLimits(); }
    // Qt Test calls init and cleanup around each data row, so every row gets an empty directory
    // and the same file names can be used again.
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }
    // Destroying the QTemporaryDir removes the directory with the files in it.
    void cleanup() { m_dir.reset(); }

    void stripsGiveTheWholeDecodesPixels_data();
    void stripsGiveTheWholeDecodesPixels();
    void damagedStripEndsAsTheWholeDecode_data();
    void damagedStripEndsAsTheWholeDecode();
    void fillBytesBeforeMarkersKeepTheStrips_data();
    void fillBytesBeforeMarkersKeepTheStrips();
    void stopEndsTheStripDecode();

    void cameraFileBandsGiveTheWholeDecodesPixels_data();
    void cameraFileBandsGiveTheWholeDecodesPixels();
    void reducedCameraFileBandsGiveTheOnePieceReducedPixels_data();
    void reducedCameraFileBandsGiveTheOnePieceReducedPixels();
    void damagedCameraFileEndsAsTheWholeDecode_data();
    void damagedCameraFileEndsAsTheWholeDecode();
    void fuzzedCameraFilesEndAsTheWholeDecode();
    void cameraFileStoodOnItsSideComesUpright();
    void cameraFileEndingInItsFirstBandFails_data();
    void cameraFileEndingInItsFirstBandFails();
    void cameraFilesDecodeOnSeveralThreadsAtOnce();
    void cameraFileDecodeAborts_data();
    void cameraFileDecodeAborts();

    void reducedStripsGiveTheOnePieceReducedPixels_data();
    void reducedStripsGiveTheOnePieceReducedPixels();
    void reducedDecodeOfDamagedOrPlainFileIsTheOnePieces_data();
    void reducedDecodeOfDamagedOrPlainFileIsTheOnePieces();

    void showingDecodesNoLargerThanTheBox_data();
    void showingDecodesNoLargerThanTheBox();
    void showingPictureIsThePhoto();
    void heifThumbnailShownWhenItCoversTheBox();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Optional so that init can replace the directory; path() may be used only between init and
    // cleanup.
    std::optional<QTemporaryDir> m_dir;
};

void TestJpegDecode::stripsGiveTheWholeDecodesPixels_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("inStrips");
    QTest::newRow("working image 2400x1600 at 100") << QSize(2400, 1600) << 100 << true;
    // 1399 is no multiple of 8, so the last row of blocks is only partly picture.
    QTest::newRow("odd sides, short last strip: 1501x1399 at 95") << QSize(1501, 1399) << 95 << true;
    QTest::newRow("tall and narrow: 500x2300 at 100") << QSize(500, 2300) << 100 << true;
    // 4:2:0 chroma is smoothed across strip edges: one piece.
    QTest::newRow("4:2:0 chroma: 2000x1500 at 75") << QSize(2000, 1500) << 75 << false;
    // 900 x 900 is 810,000 pixels; the quality is the same as in rows that are divided, so the
    // size is what decides here.
    QTest::newRow("below a megapixel: 900x900 at 100") << QSize(900, 900) << 100 << false;
}

void TestJpegDecode::stripsGiveTheWholeDecodesPixels()
{
    QFETCH(QSize, size);
    QFETCH(int, quality);
    QFETCH(bool, inStrips);
    QImage source = photo(size.width(), size.height());
    // 11811 dots per metre are 300 dpi (300 / 0.0254). Comparing two QImages leaves the resolution
    // out, so it gets its own check at the end.
    source.setDotsPerMeterX(11811);
    source.setDotsPerMeterY(11811);
    QVERIFY(saveImage(source, path(QStringLiteral("w.jpg")), quality).ok());
    const QByteArray jpeg = readAll(path(QStringLiteral("w.jpg")));

    // Settles first which path the row takes. The rows that expect one piece then check that the
    // dividing decoder still gives the right picture.
    QCOMPARE(detail::jpegStripCount(jpeg) > 1, inStrips);
    const Decoded strips = decodeWith(detail::decodeJpeg, jpeg);
    const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
    QVERIFY(strips.ok && whole.ok);
    QCOMPARE(strips.image.size(), size);
    QVERIFY(strips.image == whole.image);
    QCOMPARE(strips.image.dotsPerMeterX(), 11811);
}

// "中止" during a decode in strips: no strip starts after it, so no progress follows it,
// and the load ends as stopped.
void TestJpegDecode::stopEndsTheStripDecode()
{
    QVERIFY(saveImage(photo(4000, 3200), path(QStringLiteral("s.jpg")), 100).ok());
    const int strips = detail::jpegStripCount(readAll(path(QStringLiteral("s.jpg"))));
    // With no more strips than threads, all of them could have started before the abort is asked
    // for, and there would be nothing left to hold back.
    QVERIFY2(strips > workerThreads(), qPrintable(QString::number(strips)));
    FileControl control;
    // The token is taken before the load starts, so the abort requested from the callback concerns
    // this job.
    const StopToken stop = control.newJob();
    QList<int> afterStop;
    bool stopped = false;
    // The first report above 0 asks for the abort and is not recorded itself. Any report after it
    // goes into afterStop, which must still be empty at the end.
    control.onProgress = [&](int percent) {
        if (stopped)
            afterStop << percent;
        else if (percent > 0) {
            stopped = true;
            control.requestAbort();
        }
    };
    const Result<QImage> loaded = control.load(path(QStringLiteral("s.jpg")), stop);
    QVERIFY(stopped);
    QVERIFY(!loaded);
    QCOMPARE(loaded.failure().reason, QStringLiteral("aborted"));
    QCOMPARE(afterStop, QList<int>());
}

void TestJpegDecode::damagedStripEndsAsTheWholeDecode_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("bytes of one strip overwritten") << "overwrite";
    QTest::newRow("restart marker out of turn") << "renumber";
    QTest::newRow("restart marker lost") << "drop marker";
    QTest::newRow("cut short in the middle") << "cut";
    QTest::newRow("end marker missing") << "no end";
}

// Each damage is applied to a file that did decode in strips. The dividing decoder may then refuse
// to divide it or find the damage on the way; either way it must end with the same success and the
// same pixels as the serial decode.
void TestJpegDecode::damagedStripEndsAsTheWholeDecode()
{
    QFETCH(QString, damage);
    QVERIFY(saveImage(photo(2400, 1600), path(QStringLiteral("w.jpg")), 100).ok());
    QByteArray jpeg = readAll(path(QStringLiteral("w.jpg")));
    const QList<qsizetype> markers = restartMarkers(jpeg);
    // The damage below is placed at markers 6 and 8, so the list has to reach that far.
    QVERIFY(markers.size() > 10);
    const qsizetype m = markers[6];
    if (damage == u"overwrite") {
        // A hundred bytes of the interval before the marker. The marker itself stays, so the file
        // still looks well divided and the damage shows only when the data is decoded.
        for (qsizetype i = m - 400; i < m - 300; ++i)
            jpeg[i] = char(0x5a);
    } else if (damage == u"renumber") {
        // Restart markers count 0 to 7 and start over. The seventh is number 6, and (6 + 3) % 8
        // turns 0xd6 into 0xd1.
        jpeg[m + 1] = char(0xd0 + ((uchar(jpeg[m + 1]) - 0xd0 + 3) % 8));
    } else if (damage == u"drop marker") {
        // Without the marker's two bytes, two intervals run together and the numbering skips one.
        jpeg.remove(m, 2);
    } else if (damage == u"cut") {
        // The file ends a hundred bytes into the interval after the ninth marker, with no end
        // marker.
        jpeg.truncate(markers[8] + 100);
    } else {
        jpeg.chop(2);
    }
    // Damage to the markers or a cut must show in the count, before any decoding. Overwritten data
    // and a missing end marker may still leave a file that is divided.
    QVERIFY(detail::jpegStripCount(jpeg) <= 1 || damage == u"overwrite" || damage == u"no end");

    const Decoded strips = decodeWith(detail::decodeJpeg, jpeg);
    const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
    // Two failures pass as well, since both images are null then.
    QCOMPARE(strips.ok, whole.ok);
    QVERIFY(strips.image == whole.image);
    // A cut-off file is refused whichever way it is read.
    if (damage == u"cut")
        QVERIFY(!strips.ok);
}

void TestJpegDecode::fillBytesBeforeMarkersKeepTheStrips_data()
{
    QTest::addColumn<int>("fill");
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
    // Moves every marker by a different distance against the pieces searched apart.
    QTest::newRow("many, more each marker") << -1;
}

void TestJpegDecode::fillBytesBeforeMarkersKeepTheStrips()
{
    // Any number of 0xff bytes may stand before a marker.
    QFETCH(int, fill);
    QVERIFY(saveImage(photo(2400, 1600), path(QStringLiteral("w.jpg")), 100).ok());
    const QByteArray plain = readAll(path(QStringLiteral("w.jpg")));
    const int count = detail::jpegStripCount(plain);
    QVERIFY(count > 1);
    QList<qsizetype> markers = restartMarkers(plain);
    // The last interval ends at the end marker, so that one gets fill bytes too.
    markers << plain.size() - 2; // the end marker
    QByteArray jpeg = plain;
    // Going from the last marker to the first keeps the offsets still to be used valid, since each
    // insertion moves only what lies behind it. In the growing case the first marker gets 4099
    // bytes, the second 8198, and so on.
    for (qsizetype k = markers.size() - 1; k >= 0; --k)
        jpeg.insert(markers[k], QByteArray(fill > 0 ? fill : int(4099 * (k + 1)), char(0xff)));

    // Fill bytes belong to no interval, so the file must divide as it did without them.
    QCOMPARE(detail::jpegStripCount(jpeg), count);
    const Decoded strips = decodeWith(detail::decodeJpeg, jpeg);
    // The reference is decoded from the file without fill bytes, so the test shows that they
    // change nothing, and not merely that both decoders treat them alike.
    const Decoded whole = decodeWith(detail::decodeJpegSerially, plain);
    QVERIFY(strips.ok && whole.ok);
    QVERIFY(strips.image == whole.image);
}

void TestJpegDecode::cameraFileBandsGiveTheWholeDecodesPixels_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("v");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<bool>("optimized");
    QTest::addColumn<bool>("inBands");
    // The two numbers after the quality are the luma sampling factors h and v: 2 2 is 4:2:0, 2 1
    // is 4:2:2, 1 2 is 4:4:0, 1 1 is 4:4:4 and 4 1 is 4:1:1.
    QTest::newRow("4:2:0 at 92, 2400x1600") << QSize(2400, 1600) << 92 << 2 << 2 << false << false << true;
    // Neither side is a multiple of the 16-pixel MCU, so the last column and the last row of MCUs
    // are partly padding.
    QTest::newRow("4:2:0, odd sides: 1501x1399 at 85") << QSize(1501, 1399) << 85 << 2 << 2 << false << false << true;
    QTest::newRow("4:2:0 at 100") << QSize(1600, 1200) << 100 << 2 << 2 << false << false << true;
    QTest::newRow("4:2:0 at 20") << QSize(1600, 1200) << 20 << 2 << 2 << false << false << true;
    QTest::newRow("4:2:2") << QSize(1700, 1100) << 90 << 2 << 1 << false << false << true;
    QTest::newRow("4:4:0") << QSize(1100, 1700) << 90 << 1 << 2 << false << false << true;
    QTest::newRow("4:4:4") << QSize(1283, 1031) << 95 << 1 << 1 << false << false << true;
    QTest::newRow("4:1:1") << QSize(2003, 999) << 80 << 4 << 1 << false << false << true;
    QTest::newRow("grey") << QSize(1409, 1201) << 90 << 1 << 1 << true << false << true;
    // Few MCU rows: the first band, half the others, keeps one of them, or three and
    // decodes one more for the smoothing.
    QTest::newRow("4:4:4, 12 MCU rows") << QSize(12000, 96) << 92 << 1 << 1 << false << false << true;
    // 4:2:0 has MCUs 16 rows high, so 288 rows make 18 of them.
    QTest::newRow("4:2:0, 18 MCU rows") << QSize(12000, 288) << 92 << 2 << 2 << false << false << true;
    QTest::newRow("tall and narrow 4:2:0") << QSize(300, 4000) << 92 << 2 << 2 << false << false << true;
    // Tables fitted to the image lack codes for sizes of DC value the bands' first blocks
    // need: the bands get them.
    QTest::newRow("4:2:0, fitted tables") << QSize(2400, 1600) << 92 << 2 << 2 << false << true << true;
    QTest::newRow("grey, fitted tables") << QSize(1409, 1201) << 90 << 1 << 1 << true << true << true;
    QTest::newRow("4:4:4, fitted tables at 20") << QSize(1283, 1031) << 20 << 1 << 1 << false << true << true;
    QTest::newRow("below a megapixel") << QSize(900, 900) << 92 << 2 << 2 << false << false << false;
}

void TestJpegDecode::cameraFileBandsGiveTheWholeDecodesPixels()
{
    QFETCH(QSize, size);
    QFETCH(int, quality);
    QFETCH(int, h);
    QFETCH(int, v);
    QFETCH(bool, grey);
    QFETCH(bool, optimized);
    QFETCH(bool, inBands);
    const QByteArray jpeg = cameraJpeg(photo(size.width(), size.height()), quality, h, v, grey, optimized);
    QVERIFY(!jpeg.isEmpty());
    // No restart markers, so no strips: the division tested here can only come from the bands.
    QCOMPARE(detail::jpegStripCount(jpeg), 0);
    if (inBands)
        QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    else
        QCOMPARE(detail::jpegSplitBands(jpeg), 0);
    // decodeJpeg chooses the way by itself; the counts above are what tells which way this file
    // goes.
    const Decoded bands = decodeWith(detail::decodeJpeg, jpeg);
    const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
    QVERIFY(bands.ok && whole.ok);
    QCOMPARE(bands.image.size(), size);
    QVERIFY(bands.image == whole.image);
}

void TestJpegDecode::reducedCameraFileBandsGiveTheOnePieceReducedPixels_data()
{
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("v");
    QTest::addColumn<QSize>("atLeast");
    // The photo is 2003 x 1401 and libjpeg rounds reduced sides up: a half is 1002 x 701, a
    // quarter 501 x 351, an eighth 251 x 176. Each box lies just inside one of these.
    for (const auto &[h, v] : {std::pair{2, 2}, std::pair{1, 1}, std::pair{2, 1}}) {
        for (const QSize box : {QSize(1000, 700), QSize(500, 350), QSize(250, 175)})
            QTest::addRow("%d x %d sampling, at least %dx%d", h, v, box.width(), box.height()) << h << v << box;
    }
}

void TestJpegDecode::reducedCameraFileBandsGiveTheOnePieceReducedPixels()
{
    QFETCH(int, h);
    QFETCH(int, v);
    QFETCH(QSize, atLeast);
    const QByteArray jpeg = cameraJpeg(photo(2003, 1401), 90, h, v);
    QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    const auto reduced = [&](QByteArrayView data, detail::Progress &p) {
        return detail::decodeJpegAtLeast(data, atLeast, p);
    };
    const auto serial = [&](QByteArrayView data, detail::Progress &p) {
        return detail::decodeJpegAtLeastSerially(data, atLeast, p);
    };
    const Decoded bands = decodeWith(reduced, jpeg);
    const Decoded whole = decodeWith(serial, jpeg);
    QVERIFY(bands.ok && whole.ok);
    // Narrower than the photo shows that the decode was reduced at all; at least as wide as the
    // box shows that it was not reduced too far.
    QVERIFY(bands.image.width() < 2003);
    QVERIFY(bands.image.width() >= atLeast.width());
    QVERIFY(bands.image == whole.image);
}

void TestJpegDecode::damagedCameraFileEndsAsTheWholeDecode_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("bytes overwritten in the middle") << "overwrite";
    QTest::newRow("a restart marker inside the data") << "restart";
    QTest::newRow("cut short in the middle") << "cut";
    QTest::newRow("cut short before the last MCU") << "cut end";
    QTest::newRow("end marker missing") << "no end";
    QTest::newRow("stuffing byte lost") << "unstuffed";
    QTest::newRow("fill bytes before the end marker") << "fill";
    QTest::newRow("data after the last MCU") << "trailing";
}

void TestJpegDecode::damagedCameraFileEndsAsTheWholeDecode()
{
    QFETCH(QString, damage);
    QByteArray jpeg = cameraJpeg(photo(2000, 1500), 92, 2, 2);
    QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    // The first 0xff 0xda is the start of the scan. Half the way from there to the end of the file
    // lies deep in the entropy data, away from the tables.
    const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2));
    const qsizetype middle = scan + (jpeg.size() - scan) / 2;
    if (damage == u"overwrite") {
        for (qsizetype i = middle; i < middle + 40; ++i)
            jpeg[i] = char(0x5a);
    } else if (damage == u"restart") {
        // The file declares no restart interval, so a marker here is one the decoder does not
        // expect.
        jpeg.insert(middle, QByteArray("\xff\xd3", 2));
    } else if (damage == u"cut") {
        jpeg.truncate(middle);
    } else if (damage == u"cut end") {
        // Takes the end marker and 38 bytes of data, then puts an end marker back: the file ends
        // as it should, but its last MCUs are missing.
        jpeg.truncate(jpeg.size() - 40);
        jpeg.append("\xff\xd9", 2);
    } else if (damage == u"no end") {
        jpeg.chop(2);
    } else if (damage == u"unstuffed") {
        // A 0xff data byte is stored with a 0x00 behind it. Without the 0x00 the 0xff is read
        // together with the next data byte, which can look like a marker.
        const qsizetype ff = jpeg.indexOf(QByteArray("\xff\x00", 2), middle);
        QVERIFY(ff > 0);
        jpeg.remove(ff + 1, 1);
    } else if (damage == u"fill") {
        // Inserted at size - 2, just before the end marker. Any number of 0xff bytes may stand
        // before a marker.
        jpeg.insert(jpeg.size() - 2, QByteArray(5, char(0xff)));
    } else {
        // These 300 bytes follow the data of the last MCU, where nothing is left to decode from
        // them.
        jpeg.insert(jpeg.size() - 2, QByteArray(300, char(0x33)));
    }

    const Decoded bands = decodeWith(detail::decodeJpeg, jpeg);
    const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
    QCOMPARE(bands.ok, whole.ok);
    QVERIFY(bands.image == whole.image);
    // Missing picture data must be refused, and not handed out as a partly grey picture.
    if (damage == u"cut" || damage == u"cut end")
        QVERIFY(!bands.ok);
    // Bytes outside the MCUs change nothing: the bands still serve.
    if (damage == u"fill" || damage == u"trailing") {
        QVERIFY(bands.ok);
        QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    }
}

// Bytes changed at random, a few at a time, mostly in the entropy data, and cuts: whatever
// the bands make of a file, the whole decode makes the same (pixels, or the failure).
void TestJpegDecode::fuzzedCameraFilesEndAsTheWholeDecode()
{
    const QByteArray clean = cameraJpeg(photo(1400, 1000), 90, 2, 2);
    QVERIFY(detail::jpegSplitBands(clean) > 1);
    // The scan header of a three-component file takes 14 bytes: the marker's 2 and a segment of
    // 12. The changes outside the header therefore begin at the first entropy-coded byte.
    const qsizetype scan = clean.indexOf(QByteArray("\xff\xda", 2)) + 14;
    // The fixed seed gives the same sequence of numbers each run, so a round that fails can be run
    // again.
    std::mt19937 random(33);
    int bandsServed = 0, failed = 0;
    for (int round = 0; round < 120; ++round) {
        QByteArray jpeg = clean;
        const int changes = 1 + int(random() % 3);
        // An earlier change may have cut the file short. Going on only while it is longer than
        // scan + 3 keeps the range drawn from below from being empty.
        for (int c = 0; c < changes && jpeg.size() > scan + 3; ++c) {
            // Within what the changes before left of the file; one change in eight in the
            // header (tables, frame, scan).
            const qsizetype from = random() % 8 == 0 ? 20 : scan;
            // The upper end is size - 3, so the index stays inside the file. The lower end 20 lies
            // behind the SOI marker (2 bytes) and the JFIF segment (18 bytes) that libjpeg writes
            // first.
            const qsizetype i = std::uniform_int_distribution<qsizetype>(from, jpeg.size() - 3)(random);
            switch (random() % 4) {
            case 0:
                jpeg[i] = char(random() & 0xff);
                break;
            case 1:
                jpeg[i] = char(uchar(jpeg[i]) ^ (1u << (random() % 8)));
                break;
            case 2:
                // Takes out one to four bytes and moves the rest up, which shifts all the bits
                // behind; QByteArray stops the removal at the end of the data.
                jpeg.remove(i, 1 + qsizetype(random() % 4));
                break;
            default:
                jpeg.truncate(i);
                break;
            }
        }
        // Adds 1 when this round's file is divided. The totals guard against a run in which each
        // file took the same way and the comparison had little to say.
        bandsServed += detail::jpegSplitBands(jpeg) > 1;
        const Decoded bands = decodeWith(detail::decodeJpeg, jpeg);
        const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
        failed += !whole.ok;
        // The round's number is in the message because the rows of a data function are not used
        // here.
        QVERIFY2(bands.ok == whole.ok, qPrintable(QStringLiteral("round %1").arg(round)));
        QVERIFY2(bands.image == whole.image, qPrintable(QStringLiteral("round %1").arg(round)));
    }
    // Both kinds of end were met: files the bands took and files refused.
    QVERIFY(bandsServed > 0);
    QVERIFY(failed > 0);
}

// A phone's portrait: the bands are the stored picture, turned upright after.
// The header of a 15000 x 15000 photo without restart markers and the data of a few
// rows: the first band's decoder stops in libjpeg's error exit, beside the parses.
void TestJpegDecode::cameraFileEndingInItsFirstBandFails_data()
{
    QTest::addColumn<QSize>("atLeast");
    // A default QSize is empty, which the test reads as a decode at whole size.
    QTest::newRow("whole size") << QSize();
    QTest::newRow("reduced") << QSize(2000, 2000);
}

void TestJpegDecode::cameraFileEndingInItsFirstBandFails()
{
    QFETCH(QSize, atLeast);
    const QByteArray jpeg = readAll(pictra::test::TestEnvironment::data(QStringLiteral("jpeg-band-longjmp-leak.jpg")));
    // Guards against a missing or empty data file, which both decoders would refuse for a reason
    // that has nothing to do with this test.
    QVERIFY(jpeg.size() > 100);
    // Set up by hand and not through decodeWith, because the reasons of the two failures are
    // compared as well.
    std::function<void(int)> none;
    const std::atomic<bool> abort = false;
    detail::Progress progress(&none, &abort);
    const Result<QImage> bands =
        atLeast.isEmpty() ? detail::decodeJpeg(jpeg, progress) : detail::decodeJpegAtLeast(jpeg, atLeast, progress);
    const Result<QImage> whole = atLeast.isEmpty() ? detail::decodeJpegSerially(jpeg, progress)
                                                   : detail::decodeJpegAtLeastSerially(jpeg, atLeast, progress);
    QVERIFY(!bands.ok());
    QVERIFY(!whole.ok());
    // A caller must not be able to tell from the failure which of the two ways the file was read.
    QCOMPARE(bands.failure().reason, whole.failure().reason);
}

// Several decodes of one file's bytes at once, each on its own thread with its own copy
// of the shared array, while the caller changes its own: each gives the one-piece pixels.
void TestJpegDecode::cameraFilesDecodeOnSeveralThreadsAtOnce()
{
    QByteArray jpeg = cameraJpeg(photo(1400, 1000), 90, 2, 2);
    QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    const Decoded expected = decodeWith(detail::decodeJpegSerially, jpeg);
    QVERIFY(expected.ok);
    constexpr int kThreads = 3, kRounds = 3;
    // Each thread adds to its own element, so no lock is needed. The elements must stay separate
    // objects: a vector of bool would pack them into shared bytes.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&good, &expected, t, copy = jpeg] {
            for (int round = 0; round < kRounds; ++round) {
                const Decoded got = decodeWith(detail::decodeJpeg, copy);
                good[size_t(t)] += got.ok && got.image == expected.image;
            }
        });
    // The first write finds the array shared and detaches, so the caller changes bytes of its own
    // while the threads go on reading the old ones. The byte at size - 3 is the last before the
    // end marker.
    for (int round = 0; round < 50; ++round)
        jpeg[jpeg.size() - 3] = char(round);
    // No check stands between starting the threads and joining them: a failed one returns from the
    // test, and destroying a thread that is still joinable ends the program. The joins also make
    // the counts ready to read.
    for (std::thread &thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        QCOMPARE(good[size_t(t)], kRounds);
}

void TestJpegDecode::cameraFileStoodOnItsSideComesUpright()
{
    const QByteArray jpeg = withOrientation(cameraJpeg(photo(1600, 1200), 92, 2, 2), 6);
    QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    const Decoded bands = decodeWith(detail::decodeJpeg, jpeg);
    const Decoded whole = decodeWith(detail::decodeJpegSerially, jpeg);
    QVERIFY(bands.ok && whole.ok);
    // Orientation 6 is a quarter turn, so the 1600 x 1200 picture comes out 1200 x 1600.
    QCOMPARE(bands.image.size(), QSize(1200, 1600));
    QVERIFY(bands.image == whole.image);
}

void TestJpegDecode::cameraFileDecodeAborts_data()
{
    QTest::addColumn<int>("abortAt");
    QTest::newRow("while the cuts are found") << 1;
    QTest::newRow("among the bands") << 40;
}

// An abort asked for while the file decodes in bands ends the decode as an abort.
void TestJpegDecode::cameraFileDecodeAborts()
{
    // The percentage from which the callback asks for the abort: a low one to catch the decode
    // early, a higher one to catch it under way.
    QFETCH(int, abortAt);
    const QByteArray jpeg = cameraJpeg(photo(2400, 1600), 92, 2, 2);
    QVERIFY(detail::jpegSplitBands(jpeg) > 1);
    std::atomic<bool> abort = false;
    QList<int> reports;
    std::function<void(int)> report = [&](int percent) {
        reports << percent;
        // Not an exact match, since progress may step over a given percentage.
        if (percent >= abortAt)
            abort = true;
    };
    detail::Progress progress(&report, &abort);
    const Result<QImage> decoded = detail::decodeJpeg(jpeg, progress);
    QVERIFY(!decoded.ok());
    QCOMPARE(decoded.failure().reason, QStringLiteral("aborted"));
    QVERIFY(!reports.isEmpty());
    // The reports must break off before the end. A decode that ran to its end and was called
    // aborted afterwards would reach 99.
    QVERIFY(reports.last() < 99);
}

void TestJpegDecode::reducedStripsGiveTheOnePieceReducedPixels_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("scale");
    // 1501 x 1399 at 100: 30 strips of 48 rows, the last of 7 (not a whole 8-row MCU);
    // reduced, the last strip gives 4, 2 and 1 rows.
    for (const int scale : {2, 4, 8}) {
        QTest::addRow("1501x1399 at 1/%d", scale) << QSize(1501, 1399) << 1 << scale;
        QTest::addRow("1501x1399 stood on its side at 1/%d", scale) << QSize(1501, 1399) << 6 << scale;
        QTest::addRow("tall and narrow 500x2300 at 1/%d", scale) << QSize(500, 2300) << 1 << scale;
    }
}

void TestJpegDecode::reducedStripsGiveTheOnePieceReducedPixels()
{
    QFETCH(QSize, size);
    QFETCH(int, orientation);
    QFETCH(int, scale);
    QVERIFY(saveImage(photo(size.width(), size.height()), path(QStringLiteral("w.jpg")), 100).ok());
    QByteArray jpeg = readAll(path(QStringLiteral("w.jpg")));
    // The Exif segment goes in after the file is saved and leaves the scan as it was, so the
    // restart markers still divide it.
    if (orientation != 1)
        jpeg = withOrientation(jpeg, orientation);
    QVERIFY(detail::jpegStripCount(jpeg) > 1);

    // The box that 1/scale of each side just covers, upright.
    QSize reduced((size.width() + scale - 1) / scale, (size.height() + scale - 1) / scale);
    // Orientations 5 to 8 swap the sides, and the box is measured on the upright picture. For 1501
    // x 1399 at 1/8 the sides are (1501 + 7) / 8 = 188 and (1399 + 7) / 8 = 175, so the box on its
    // side is 175 x 188.
    if (orientation >= 5)
        reduced.transpose();
    const auto strips =
        decodeWith([&](QByteArrayView data,
                       detail::Progress &progress) { return detail::decodeJpegAtLeast(data, reduced, progress); },
                   jpeg);
    const auto whole = decodeWith(
        [&](QByteArrayView data, detail::Progress &progress) {
            return detail::decodeJpegAtLeastSerially(data, reduced, progress);
        },
        jpeg);
    QVERIFY(strips.ok && whole.ok);
    // The sizes must be met exactly, and equal sizes are also what makes the row by row comparison
    // below valid.
    QCOMPARE(strips.image.size(), reduced);
    QCOMPARE(whole.image.size(), reduced);
    // Comparing by rows names the first one that differs, which points to the edge between two
    // strips. Only width * 4 bytes are compared, so padding at the end of a row does not count.
    for (int y = 0; y < reduced.height(); ++y)
        QVERIFY2(std::memcmp(strips.image.constScanLine(y), whole.image.constScanLine(y), size_t(reduced.width()) * 4)
                     == 0,
                 qPrintable(QStringLiteral("row %1 differs").arg(y)));
}

void TestJpegDecode::reducedDecodeOfDamagedOrPlainFileIsTheOnePieces_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("bytes of one strip overwritten") << "overwrite";
    QTest::newRow("restart marker out of turn") << "renumber";
    QTest::newRow("restart interval of half a row") << "half rows";
    QTest::newRow("cut short in the middle") << "cut";
    QTest::newRow("no restart markers") << "plain";
}

void TestJpegDecode::reducedDecodeOfDamagedOrPlainFileIsTheOnePieces()
{
    QFETCH(QString, file);
    const QImage source = photo(2400, 1600);
    QByteArray jpeg;
    if (file == u"plain") {
        // Qt's own writer sets no restart interval.
        QBuffer buffer(&jpeg);
        // The buffer writes straight into jpeg, which holds the whole file when the block ends.
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(100);
        QVERIFY(writer.write(source));
    } else {
        QVERIFY(saveImage(source, path(QStringLiteral("w.jpg")), 100).ok());
        jpeg = readAll(path(QStringLiteral("w.jpg")));
    }
    // Empty for the plain file; the branches that index the list are those for files from
    // saveImage.
    const QList<qsizetype> markers = restartMarkers(jpeg);
    if (file == u"overwrite") {
        for (qsizetype i = markers[6] - 400; i < markers[6] - 300; ++i)
            jpeg[i] = char(0x5a);
    } else if (file == u"renumber") {
        jpeg[markers[6] + 1] = char(0xd0 + ((uchar(jpeg[markers[6] + 1]) - 0xd0 + 3) % 8));
    } else if (file == u"half rows") {
        // The interval no longer ends at a row's end.
        const qsizetype dri = jpeg.indexOf(QByteArray("\xff\xdd\0\x04", 4));
        // The segment that declares the restart interval: marker, length 4, then the interval in
        // MCUs as two bytes, high byte first, at offsets 4 and 5.
        QVERIFY(dri > 0);
        // An interval of 300 would be stored as 01 2c and become 150, stored as 00 96. The markers
        // in the data stay where they are, so header and data no longer agree.
        const int interval = (uchar(jpeg[dri + 4]) << 8 | uchar(jpeg[dri + 5])) / 2;
        jpeg[dri + 4] = char(interval >> 8);
        jpeg[dri + 5] = char(interval & 0xff);
    } else if (file == u"cut") {
        jpeg.truncate(markers[8] + 100);
    }
    // Overwritten data leaves the markers in order, so that file is still divided. The others must
    // give 0, which sends the reduced decode the one-piece way.
    QVERIFY(file == u"overwrite" ? detail::jpegStripCount(jpeg) > 1 : detail::jpegStripCount(jpeg) == 0);

    const QSize box(300, 200); // an eighth
    const auto strips = decodeWith(
        [&](QByteArrayView data, detail::Progress &progress) { return detail::decodeJpegAtLeast(data, box, progress); },
        jpeg);
    const auto whole =
        decodeWith([&](QByteArrayView data,
                       detail::Progress &progress) { return detail::decodeJpegAtLeastSerially(data, box, progress); },
                   jpeg);
    QCOMPARE(strips.ok, whole.ok);
    QVERIFY(strips.image == whole.image);
    if (file == u"cut")
        QVERIFY(!strips.ok);
    if (file == u"plain") {
        QVERIFY(strips.ok);
        QCOMPARE(strips.image.size(), box);
    }
}

void TestJpegDecode::showingDecodesNoLargerThanTheBox_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("expected");
    // The photo is 2400 x 1600.
    QTest::newRow("an eighth covers 300x200") << 1 << QSize(300, 200) << QSize(300, 200);
    // An eighth is 300 wide, one short of 301, so the next larger size is taken, a quarter.
    QTest::newRow("one pixel wider needs a quarter") << 1 << QSize(301, 200) << QSize(600, 400);
    // A quarter is 600 wide and too narrow, a half is 1200. The height of 10 is covered at any
    // scale, so the width decides.
    QTest::newRow("a half") << 1 << QSize(1000, 10) << QSize(1200, 800);
    QTest::newRow("larger than a half: whole") << 1 << QSize(1201, 10) << QSize(2400, 1600);
    // Turned by its Exif orientation: the box is measured upright.
    QTest::newRow("stood on its side, 200x300") << 6 << QSize(200, 300) << QSize(200, 300);
    // The same box lying down: an eighth is 200 wide and does not reach 300, so a quarter is used,
    // 400 x 600.
    QTest::newRow("stood on its side, 300x200") << 6 << QSize(300, 200) << QSize(400, 600);
}

void TestJpegDecode::showingDecodesNoLargerThanTheBox()
{
    QFETCH(int, orientation);
    QFETCH(QSize, box);
    QFETCH(QSize, expected);
    QVERIFY(saveImage(photo(2400, 1600), path(QStringLiteral("w.jpg")), 100).ok());
    QByteArray jpeg = readAll(path(QStringLiteral("w.jpg")));
    if (orientation != 1)
        jpeg = withOrientation(jpeg, orientation);
    // Written to a second file because loadImageForShowing takes a path, and the orientation was
    // added to the bytes in memory.
    QVERIFY(writeAll(path(QStringLiteral("o.jpg")), jpeg));

    const Result<QImage> shown = loadImageForShowing(path(QStringLiteral("o.jpg")), box);
    QVERIFY(shown.ok());
    QCOMPARE(shown->size(), expected);
    QCOMPARE(shown->format(), QImage::Format_RGB32);
}

void TestJpegDecode::showingPictureIsThePhoto()
{
    // The reduced decode shows what the whole one reduced shows, up to rounding; other
    // formats and an empty box load whole.
    const QImage source = photo(2400, 1600, false);
    // The source has no grain here. The decoder and scaleForDisplay reduce in different ways, and
    // on fine noise they would differ more than the tolerance allows.
    QVERIFY(saveImage(source, path(QStringLiteral("w.jpg")), 95).ok());
    const Result<QImage> small = loadImageForShowing(path(QStringLiteral("w.jpg")), QSize(300, 200));
    const Result<QImage> whole = loadImage(path(QStringLiteral("w.jpg")));
    QVERIFY(small.ok() && whole.ok());
    const QImage reference = scaleForDisplay(*whole, QSize(300, 200));
    // The largest difference in any channel of any pixel, so one bad spot cannot hide in an
    // average.
    int worst = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) {
            const QRgb a = small->pixel(x, y), b = reference.pixel(x, y);
            worst = std::max(
                {worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        }
    QVERIFY2(worst <= 4, qPrintable(QString::number(worst)));

    QVERIFY(saveImage(source, path(QStringLiteral("w.png")), 100).ok());
    const Result<QImage> png = loadImageForShowing(path(QStringLiteral("w.png")), QSize(300, 200));
    QVERIFY(png.ok());
    // The box asked for was 300 x 200, yet the PNG comes back at its full size.
    QCOMPARE(png->size(), QSize(2400, 1600));
    const Result<QImage> noBox = loadImageForShowing(path(QStringLiteral("w.jpg")), QSize());
    QVERIFY(noBox.ok());
    // Without a box the result must equal the plain load pixel for pixel, with no tolerance.
    QVERIFY(*noBox == *whole);
    QVERIFY(!loadImageForShowing(path(QStringLiteral("missing.jpg")), QSize(300, 200)).ok());
}

void TestJpegDecode::heifThumbnailShownWhenItCoversTheBox()
{
    const QImage source = photo(1280, 960, false);
    // The photo is 4:3, so a longer side of 320 gives a thumbnail of 320 x 240, which covers 300 x
    // 200.
    const QByteArray heic = heicWithThumbnail(source, 320);
    if (heic.isEmpty())
        QSKIP("no HEVC encoder");
    QVERIFY(writeAll(path(QStringLiteral("t.heic")), heic));
    const Result<QImage> thumb = loadImageForShowing(path(QStringLiteral("t.heic")), QSize(300, 200));
    QVERIFY(thumb.ok());
    QCOMPARE(thumb->size(), QSize(320, 240));
    // Its pixels are the photo's.
    const QImage reference = scaleForDisplay(source, QSize(320, 240));
    // One pixel in the middle of a smooth picture is enough to tell the photo from something else.
    // The margin of 12 leaves room for the lossy encoding and the different scaling.
    const QRgb a = thumb->pixel(160, 120), b = reference.pixel(160, 120);
    QVERIFY(std::abs(qRed(a) - qRed(b)) <= 12 && std::abs(qBlue(a) - qBlue(b)) <= 12);
    // A box the thumbnail does not cover gets the whole photo.
    const Result<QImage> whole = loadImageForShowing(path(QStringLiteral("t.heic")), QSize(321, 200));
    QVERIFY(whole.ok());
    QCOMPARE(whole->size(), QSize(1280, 960));
}

// The class with Q_OBJECT is declared in this .cpp, so the code moc generates for it has to be
// included here, after the class.
QTEST_MAIN(TestJpegDecode)
#include "test_jpegdecode.moc"
