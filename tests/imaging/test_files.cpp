/*
 * Checks loading, saving, progress, abort and byte keeping of the imaging code against files on
 * disk. Input is either a fixture from the test data folder or a file made here, in part by
 * calling libjpeg and libheif directly so that the expected result does not depend on the code
 * under test. Results are judged by pixels, raw file bytes and the entries left in a temporary
 * folder that is made anew for each data row. Cases that could hang, need a process-wide limit or
 * must die half way run in a child process, and the parent then inspects what is left on disk.
 */
#include "imaging/files.h"
#include "imaging/pixelmemory.h"
#include "imaging/setaside.h"

#include <QColorSpace>
#include <QColorTransform>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "test_files_child.h"
#include "testenvironment.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pictra::imaging;
using pictra::test::noisyPhoto;
using pictra::test::TestEnvironment;

namespace {

constexpr QRgb kRed = 0xffff0000, kGreen = 0xff00ff00, kBlue = 0xff0000ff, kWhite = 0xffffffff, kBlack = 0xff000000;

// Four flat quadrants: red, green above; blue, white below.
QImage quadrants(int w, int h)
{
    // The halves are cut at w / 2 and h / 2 rounded down, so with an odd side the right or lower
    // part is one pixel larger: a width of 15 gives columns 0 to 6 and 7 to 14.
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite));
    return image;
}

// The colours at the centres of the four quadrants.
QList<QRgb> centres(const QImage &image)
{
    // Order is top left, top right, bottom left, bottom right, which the expected lists in the
    // data rows must follow. A 48 x 32 image is read at (12, 8), (36, 8), (12, 24) and (36, 24).
    // Each side must be at least 2 for the points to lie in different quadrants: a height of 2
    // gives rows 0 and 1.
    const int w = image.width(), h = image.height();
    return {image.pixel(w / 4, h / 4), image.pixel(3 * w / 4, h / 4), image.pixel(w / 4, 3 * h / 4),
            image.pixel(3 * w / 4, 3 * h / 4)};
}

// The largest difference in a single channel, not a sum, and alpha plays no part. Red 255, 0, 0
// against 250, 8, 4 differs by 5, 8 and 4, so the result is 8.
int distance(QRgb a, QRgb b)
{
    return qMax(qMax(qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b))), qAbs(qBlue(a) - qBlue(b)));
}

// The worst pixel decides, so one wrong spot is not averaged away. The loop runs over the size of
// a, so b must be at least as large; callers compare the sizes first. An empty a gives 0.
int maxDistance(const QImage &a, const QImage &b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            worst = qMax(worst, distance(a.pixel(x, y), b.pixel(x, y)));
    return worst;
}

using pictra::test::readAll;

using pictra::test::writeAll;

// The segments of a JPEG file up to its first scan: marker -> body.
QList<QPair<int, QByteArray>> jpegSegments(const QByteArray &jpeg)
{
    QList<QPair<int, QByteArray>> segments;
    // The two bytes of the start marker have no length field, so the walk begins after them.
    qsizetype i = 2;
    // Marker and length take four bytes, which must all be present before they are read. A byte
    // other than 0xff where a marker is due ends the walk with the segments found so far.
    while (i + 4 <= jpeg.size() && uchar(jpeg[i]) == 0xff) {
        const int marker = uchar(jpeg[i + 1]);
        // Big-endian, and the length counts its own two bytes but not the marker. With 00 11 the
        // length is 17, the body 15 bytes, and the next marker lies 19 bytes after this one.
        const int length = uchar(jpeg[i + 2]) << 8 | uchar(jpeg[i + 3]);
        segments.append({marker, jpeg.mid(i + 4, length - 2)});
        // Entropy-coded data follows the scan header without a length of its own, so there is no
        // next segment to step to from here.
        if (marker == 0xda)
            break;
        i += 2 + length;
    }
    return segments;
}

// "HxV" sampling factors of each component in the frame header, e.g. "1x1 1x1 1x1".
QString sampling(const QByteArray &jpeg)
{
    for (const auto &[marker, body] : jpegSegments(jpeg)) {
        // Frame headers of baseline, extended and progressive Huffman files. Other segments are
        // passed over.
        if (marker != 0xc0 && marker != 0xc1 && marker != 0xc2)
            continue;
        QStringList parts;
        // The body holds the precision in one byte, height and width in two each, then the
        // component count at index 5. Three bytes per component follow: identifier, sampling
        // factors, table number.
        for (int c = 0; c < uchar(body[5]); ++c) {
            // Horizontal factor in the high four bits, vertical in the low four: 0x22 becomes
            // "2x2" and 0x11 becomes "1x1".
            const int factors = uchar(body[6 + 3 * c + 1]);
            parts << QStringLiteral("%1x%2").arg(factors >> 4).arg(factors & 15);
        }
        return parts.join(u' ');
    }
    // An empty string, which matches no expected value, when no frame header came before the first
    // scan.
    return {};
}

// The first (DC) entry of quantisation table 0.
int lumaDcQuant(const QByteArray &jpeg)
{
    // The first body byte carries the entry width in its high four bits and the table number in
    // its low four. Zero above means one-byte entries, otherwise they are two bytes, high byte
    // first. A body starting 00 08 therefore gives 8. Only the first table of a segment is looked
    // at, which suits libjpeg's habit of writing each table in its own segment. The result is -1
    // when table 0 is not found.
    for (const auto &[marker, body] : jpegSegments(jpeg)) {
        if (marker == 0xdb && (uchar(body[0]) & 15) == 0)
            return (uchar(body[0]) >> 4) ? (uchar(body[1]) << 8 | uchar(body[2])) : uchar(body[1]);
    }
    return -1;
}

// The JPEG with an Exif segment holding only the orientation tag, right after SOI.
QByteArray withOrientation(const QByteArray &jpeg, int orientation)
{
    // Lengths are passed explicitly throughout because the literals contain zero bytes, at which a
    // plain C string would end. This part is the big-endian TIFF header, the offset 8 of the
    // directory, and an entry count of 1.
    QByteArray tiff = QByteArray("MM\0\x2a\0\0\0\x08\0\x01", 10);
    // Tag 0x0112 is the orientation, of type 3 (a 16-bit number), with one value.
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);
    // The 16-bit value sits at the front of a four-byte field, high byte first. Two bytes of
    // padding fill the field, and the four after them say that no further directory follows.
    tiff += char(0);
    tiff += char(orientation);
    tiff += QByteArray(2 + 4, '\0');
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xff\xe1", 2);
    // The length counts its own two bytes. The TIFF part has 10 + 8 + 2 + 6 = 26 bytes, the body
    // with its six-byte prefix 32, so 34 is written as 00 22.
    segment += char((body.size() + 2) >> 8);
    segment += char((body.size() + 2) & 0xff);
    return jpeg.left(2) + segment + body + jpeg.mid(2);
}

// A JPEG written straight through libjpeg: CMYK (Adobe, inverted) or RGB with an ICC profile.
QByteArray libjpegFile(int w, int h, bool cmyk, const uchar pixel[4], const QByteArray &icc = {})
{
    // With the standard error manager a fatal libjpeg error prints its message and exits the
    // process, so no error path is needed here.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Null and zero make jpeg_mem_dest allocate the output itself and enlarge it as needed. The
    // memory then belongs to the caller, who must release it with free.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = cmyk ? 4 : 3;
    c.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults are derived from in_color_space, so that must be set first. For CMYK input they
    // keep the four components and turn on the Adobe marker.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    // The default for RGB input is 2x2 luma sampling; setting the first component to 1x1 gives all
    // components full resolution.
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    // The profile's markers have to come after jpeg_start_compress and before the first scanline,
    // as they belong to the file's header.
    if (!icc.isEmpty())
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET *>(icc.constData()), unsigned(icc.size()));
    // One row is enough: the image is a single flat colour, so the same buffer is handed over for
    // each line. For RGB just the first three bytes of pixel are used.
    QByteArray row;
    for (int x = 0; x < w; ++x)
        row.append(reinterpret_cast<const char *>(pixel), cmyk ? 4 : 3);
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // buffer and size have their final values only after jpeg_finish_compress. The bytes are
    // copied out before the buffer is freed.
    QByteArray result(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return result;
}

// image written by libjpeg in one piece with the settings of saveImage: BGRX pixels,
// accurate DCT, full chroma at 90 and above, halved below.
QByteArray onePieceJpeg(const QImage &image, int quality)
{
    // This is the reference that largeJpegDecodesAsOnePiece holds the saved file against, so its
    // settings must change together with those of saveImage. A different DCT or sampling here
    // would make the decoded pixels differ although both files are valid.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = JDIMENSION(image.width());
    c.image_height = JDIMENSION(image.height());
    c.input_components = 4;
    // The memory order of QImage::Format_RGB32 on a little-endian machine, which lets scanlines go
    // to libjpeg without conversion. The image passed in must therefore have 32 bits per pixel.
    c.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = JDCT_ISLOW;
    // Below 90 the default of jpeg_set_defaults stays: 2x2 luma beside 1x1 chroma, which halves
    // chroma in both directions.
    if (quality >= 90)
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        // libjpeg's signature asks for a non-const pointer, but compression only reads the row.
        // constScanLine avoids the deep copy that scanLine could cause.
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(image.constScanLine(int(c.next_scanline)))};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray result(reinterpret_cast<const char *>(buffer), qsizetype(size));
    std::free(buffer);
    return result;
}

// A JPEG decoded by libjpeg as it stands, with the number of warnings it gave.
QImage libjpegDecode(const QByteArray &jpeg, long &warnings)
{
    // No colour profile, orientation or density is applied, so two files can be compared by their
    // coded pixels alone. Damaged data that libjpeg can get past does not stop the decode but is
    // counted in num_warnings, which is how the caller notices it.
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, reinterpret_cast<const unsigned char *>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&c, TRUE);
    // Matches the layout of the Format_RGB32 image below, so lines are decoded straight into it.
    // The accurate DCT is named for both sides of the comparison.
    c.out_color_space = JCS_EXT_BGRX;
    c.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&c);
    QImage image(int(c.output_width), int(c.output_height), QImage::Format_RGB32);
    while (c.output_scanline < c.output_height) {
        JSAMPROW rows[1] = {image.scanLine(int(c.output_scanline))};
        jpeg_read_scanlines(&c, rows, 1);
    }
    jpeg_finish_decompress(&c);
    warnings = err.num_warnings;
    jpeg_destroy_decompress(&c);
    return image;
}

// A HEIC of the quadrants written with libheif's encoder; orientation is how the stored
// pixels are to be turned for display. Empty when no HEVC encoder is present.
QByteArray heicFile(int w, int h, heif_orientation orientation)
{
    // Callers take an empty result as the sign to skip, so the suite still runs where libheif is
    // built without an encoder.
    if (!heif_have_encoder_for_format(heif_compression_HEVC))
        return {};
    const QImage source = quadrants(w, h);
    heif_context *ctx = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    QByteArray bytes;
    // Each step needs the one before it, and && stops at the first failure. The pointers not yet
    // filled stay null, which the releases at the end rely on.
    if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code == heif_error_Ok
        && heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code == heif_error_Ok
        && heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok) {
        heif_encoder_set_lossy_quality(encoder, 95);
        int stride = 0;
        // libheif may pad rows, so the address of a line is y * stride. Using 3 * w instead would
        // shear the picture wherever the two differ.
        uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const QRgb p = source.pixel(x, y);
                uint8_t *out = plane + y * stride + 3 * x;
                out[0] = uint8_t(qRed(p));
                out[1] = uint8_t(qGreen(p));
                out[2] = uint8_t(qBlue(p));
            }
        heif_encoding_options *options = heif_encoding_options_alloc();
        // The pixels are stored as drawn; this asks for the turn to be recorded with the image.
        // The loader has to carry it out, and the tests can tell by the quadrant colours.
        options->image_orientation = orientation;
        if (heif_context_encode_image(ctx, image, encoder, options, nullptr).code == heif_error_Ok) {
            heif_writer writer{};
            writer.writer_api_version = 1;
            // libheif calls back through a plain C function pointer, so the lambda captures
            // nothing and reaches the result through userdata, the last argument of
            // heif_context_write. Appending works whether the data comes in one piece or several.
            writer.write = [](heif_context *, const void *data, size_t size, void *userdata) {
                static_cast<QByteArray *>(userdata)->append(static_cast<const char *>(data), qsizetype(size));
                return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
            };
            heif_context_write(ctx, &writer, &bytes);
        }
        heif_encoding_options_free(options);
    }
    // Released whatever happened above, hence the null checks. The context goes last.
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(ctx);
    return bytes;
}

using Colours = QList<QRgb>;

} // namespace

// QtTest runs each private slot as a test and takes its rows from the slot of the same name ending
// in _data. A row must stream its values in the order and types of the addColumn calls, and QFETCH
// must name the same types. init and cleanup run around each row, so no row sees files of another.
class TestFiles : public QObject
{
    Q_OBJECT

private slots:
    // Called by QtTest once, ahead of the first test, unlike init, which runs again for each row.
    void initTestCase() { configureImageLimits(); }
    // A fresh folder for every test row.
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }
    // Destroying the QTemporaryDir deletes the folder along with what the row left in it.
    void cleanup() { m_dir.reset(); }

    void loadsByContent_data();
    void loadsByContent();
    void refusesBrokenFiles_data();
    void refusesBrokenFiles();
    void refusesWhatIsNotAPlainFile_data();
    void refusesWhatIsNotAPlainFile();
    void exifOrientation_data();
    void exifOrientation();
    void heicLoadsUpright_data();
    void heicLoadsUpright();
    void heicCutShortRefused();
    void adobeCmykJpeg();
    void iccProfileConvertedToSrgb();
    // The same rows serve both tests. This one fetches just the file column and compares two loads
    // with each other instead of with the expected colours.
    void bytesDecodeAsTheFile_data() { loadsByContent_data(); }
    void bytesDecodeAsTheFile();
    void failedLoadKeepsNoBytes();
    void setAsideBytesReadBack_data();
    void setAsideBytesReadBack();

    void saveRoundTrip_data();
    void saveRoundTrip();
    void chromaSubsampling_data();
    void chromaSubsampling();
    void qualityHonoured();
    void largeJpegDecodesAsOnePiece_data();
    void largeJpegDecodesAsOnePiece();
    void stripsInKeptMemoryKeepTheBytes_data();
    void stripsInKeptMemoryKeepTheBytes();
    void largeFileReadWhole_data();
    void largeFileReadWhole();
    void saveFlattensTransparencyOntoWhite();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void shortWriteKeepsOldFile_data();
    void shortWriteKeepsOldFile();
    void longestNamesReplaced_data();
    void longestNamesReplaced();
    void replacedFileKeepsItsPermissions();

    void killedMidSaveKeepsOldFile();
    void abortMidLoad_data();
    void abortMidLoad();
    void abortMidSave_data();
    void abortMidSave();
    void abortBeforeStartIsCleared();
    void progressRisesInWholeSteps_data();
    void progressRisesInWholeSteps();
    void secondOperationDuringProgressRefused();

    void fileFilterOffersEveryReadableTypeInBothCases();

private:
    // Valid only between init and cleanup, while m_dir holds a folder.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Hidden entries are listed too, so a temporary file with a leading dot left behind by a save
    // shows up. The list comes sorted by name, which lets two listings be compared with ==.
    QStringList folderEntries() const
    {
        return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    TestEnvironment m_env;
    // Optional so that init can put a new folder in place of the old one, which QTemporaryDir, not
    // being copyable, would not allow by assignment.
    std::optional<QTemporaryDir> m_dir;
};

void TestFiles::loadsByContent_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Colours>("colours"); // quadrant centres: top left, top right, bottom left, bottom right
    QTest::addColumn<int>("tolerance");

    const auto grey = [](int v) { return qRgb(v, v, v); };
    // Orientation 6 asks for a quarter turn clockwise: the stored lower left, blue, comes to the
    // upper left, and the stored upper left, red, to the upper right. Stored red, green over blue,
    // white thus reads blue, red over white, green.
    QTest::newRow("jpeg orientation 6 shows upright")
        << "orient6.jpg" << QSize(32, 48) << Colours{kBlue, kRed, kWhite, kGreen} << 12;
    QTest::newRow("png named .jpg") << "png-with-jpeg-extension.jpg" << QSize(16, 8)
                                    << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("jpeg named .png") << "jpeg-with-png-extension.png" << QSize(16, 16)
                                     << Colours{kRed, kGreen, kBlue, kWhite} << 12;
    QTest::newRow("progressive jpeg") << "progressive.jpg" << QSize(32, 32) << Colours{kRed, kGreen, kBlue, kWhite}
                                      << 12;
    QTest::newRow("greyscale jpeg") << "grey.jpg" << QSize(16, 16) << Colours{grey(40), grey(90), grey(160), grey(220)}
                                    << 6;
    QTest::newRow("bmp") << "photo.bmp" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("bmp run-length 8") << "bmp-rle8.bmp" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("bmp run-length 4") << "bmp-rle4.bmp" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("tiff") << "photo.tif" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    // Saved with a transparent left half; the loader has no alpha to hand on in Format_RGB32, so
    // that half is expected to be white.
    QTest::newRow("png alpha on white") << "png-transparent-left-half.png" << QSize(16, 8)
                                        << Colours{kWhite, kBlue, kWhite, kBlue} << 0;
    QTest::newRow("pcx 24-bit") << "pcx-24bit.pcx" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    // The sample columns are 15 / 4 = 3 and 45 / 4 = 11. A reader that mistook the padding of an
    // odd line for pixels would shift the later lines.
    QTest::newRow("pcx 24-bit odd width")
        << "pcx-odd-width-24bit.pcx" << QSize(15, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("pcx 8-bit palette at the end")
        << "pcx-8bit-palette.pcx" << QSize(16, 8) << Colours{kRed, kGreen, kBlue, kWhite} << 0;
    QTest::newRow("pcx 8-bit without palette is grey")
        << "pcx-8bit-grey-no-palette.pcx" << QSize(16, 8) << Colours{grey(64), grey(192), grey(64), grey(192)} << 0;
    QTest::newRow("pcx 16 colours in 4 planes")
        << "pcx-16colour-4planes.pcx" << QSize(16, 4)
        << Colours{qRgb(64, 191, 32), qRgb(192, 63, 96), qRgb(64, 191, 32), qRgb(192, 63, 96)} << 0;
    // With a height of 2 the samples fall on rows 0 and 1, so each line is checked by itself:
    // white above, black below. A run carried over the line end would spill into the second line.
    QTest::newRow("pcx run cut at the line end")
        << "pcx-run-across-line-end.pcx" << QSize(32, 2) << Colours{kWhite, kWhite, kBlack, kBlack} << 0;
    // No expected colours: the comparing loop runs zero times and just success, format and size
    // are checked.
    QTest::newRow("portrait png") << "portrait-astronaut.png" << QSize(512, 512) << Colours{} << 0;
}

void TestFiles::loadsByContent()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(Colours, colours);
    QFETCH(int, tolerance);

    const Result<QImage> loaded = loadImage(TestEnvironment::data(file));
    // QVERIFY2 evaluates its message even when the check passes, so the reason is asked for only
    // when there is a failure to take it from.
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.failure().reason));
    QCOMPARE(loaded->format(), QImage::Format_RGB32);
    QCOMPARE(loaded->size(), size);
    const Colours got = centres(*loaded);
    // Driven by the expected list, not by got, so that a row may leave the colours out. A
    // difference equal to the tolerance still passes.
    for (qsizetype i = 0; i < colours.size(); ++i) {
        if (distance(got[i], colours[i]) > tolerance)
            QFAIL(qPrintable(
                QStringLiteral("quadrant %1: %2, expected %3").arg(i).arg(got[i], 8, 16).arg(colours[i], 8, 16)));
    }
}

// The bytes a load hands back are the file's, and decode to the very pixels of the load.
void TestFiles::bytesDecodeAsTheFile()
{
    QFETCH(QString, file);
    QFile in(TestEnvironment::data(file));
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray contents = in.readAll();

    FileControl control;
    QByteArray bytes;
    const Result<QImage> loaded = control.load(TestEnvironment::data(file), &bytes);
    QVERIFY(loaded.ok());
    QCOMPARE(bytes, contents);
    // The decoder now has nothing but the bytes, no name and no extension, and must still arrive
    // at the same format and pixels.
    const Result<QImage> again = control.loadBytes(bytes);
    QVERIFY(again.ok());
    QCOMPARE(again->format(), loaded->format());
    QVERIFY(*again == *loaded);
}

void TestFiles::failedLoadKeepsNoBytes()
{
    FileControl control;
    // Filled beforehand so that an empty array afterwards shows that the load cleared it. Two
    // failures are tried: a file that opens but does not decode, and one that does not exist.
    QByteArray bytes = "left from before";
    QVERIFY(!control.load(TestEnvironment::data(QStringLiteral("pcx-truncated.pcx")), &bytes).ok());
    QVERIFY(bytes.isEmpty());
    bytes = "left from before";
    QVERIFY(!control.load(path(QStringLiteral("missing.jpg")), &bytes).ok());
    QVERIFY(bytes.isEmpty());
    // Bytes of no known format, and a JPEG cut short, are refused as their files are.
    QVERIFY(!control.loadBytes(QByteArray(4096, 'x')).ok());
    QFile jpeg(TestEnvironment::data(QStringLiteral("grey.jpg")));
    QVERIFY(jpeg.open(QIODevice::ReadOnly));
    // QByteArray::first requires that many bytes to be there, so the fixture has to be at least
    // 200 bytes long.
    QVERIFY(!control.loadBytes(jpeg.readAll().first(200)).ok());
}

void TestFiles::setAsideBytesReadBack_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("folderMissing"); // the temporary folder does not exist
    QTest::newRow("none") << qsizetype(0) << false;
    QTest::newRow("a few") << qsizetype(7) << false;
    // Deliberately no round number: 5000017 is 1220 blocks of 4096 bytes plus 2897, so the last
    // block is a partial one.
    QTest::newRow("several megabytes") << qsizetype(5'000'017) << false;
    QTest::newRow("no temporary folder: kept in memory") << qsizetype(70'001) << true;
}

// Bytes set aside come back as they were given, from a file out of memory when the
// temporary folder takes one, and leave no file behind.
void TestFiles::setAsideBytesReadBack()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, folderMissing);
    QByteArray given(size, Qt::Uninitialized);
    // Neighbouring bytes differ, so data read back at a shifted offset would not match: index 0
    // gives 0, index 1 gives 7919 >> 3 = 989, kept as 221. The index is a qsizetype because the
    // product reaches about 39.6 thousand million in the largest row, beyond 32 bits.
    for (qsizetype i = 0; i < size; ++i)
        given[i] = char((i * 7919) >> 3);
    // The variable belongs to the whole process, so it is changed just for the constructor and put
    // back before any check that could leave the function.
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(folderMissing ? path(QStringLiteral("gone")) : m_dir->path()));
    std::optional<SetAsideBytes> kept;
    // An optional lets the object be constructed between the two changes of the environment and
    // yet live on for the checks below.
    kept.emplace(given);
    qputenv("TMPDIR", oldTemp);
    QCOMPARE(kept->size(), size);
    // A file is expected only if there is something to store and a folder to store it in. The
    // empty row and the row without a folder must both report false.
    QCOMPARE(kept->inFile(), size > 0 && !folderMissing);
    // Checked while kept still exists: even then its file must not be visible in the folder.
    QVERIFY(folderEntries().isEmpty());
    // Reading must not use the bytes up or leave a file position behind that changes the second
    // result.
    for (int twice = 0; twice < 2; ++twice) {
        const Result<QByteArray> read = kept->read();
        QVERIFY(read.ok());
        QCOMPARE(*read, given);
    }
}

void TestFiles::refusesBrokenFiles_data()
{
    // A leading @ marks a file made in the temporary folder, and @ alone the folder itself. Other
    // names are fixtures.
    QTest::addColumn<QString>("file"); // fixture, or a file this test makes
    QTest::addColumn<QByteArray>("bytes"); // the made file's content

    QTest::newRow("baseline jpeg cut short") << "truncated-baseline.jpg" << QByteArray();
    QTest::newRow("progressive jpeg cut short") << "truncated-progressive.jpg" << QByteArray();
    QTest::newRow("jpeg with stray markers in its scan") << "stray-restart-markers.jpg" << QByteArray();
    QTest::newRow("jpeg headers without scan data") << "jpeg-header-only.jpg" << QByteArray();
    QTest::newRow("png cut short") << "truncated.png" << QByteArray();
    QTest::newRow("bmp cut short") << "truncated.bmp" << QByteArray();
    // Qt would show whatever its memory held for the pixels these leave unset.
    QTest::newRow("bmp run-length cut short") << "bmp-rle8-cut-short.bmp" << QByteArray();
    QTest::newRow("bmp run-length ending early") << "bmp-rle8-early-end.bmp" << QByteArray();
    QTest::newRow("bmp run-length skipping lines") << "bmp-rle8-move-code.bmp" << QByteArray();
    QTest::newRow("tiff cut short") << "truncated.tif" << QByteArray();
    // RGB with one sample of 16 bits (found by fuzzing), and no strip byte counts.
    QTest::newRow("tiff rgb of one sample") << "tiff-rgb-one-16-bit-sample.tif" << QByteArray();
    QTest::newRow("pcx cut short") << "pcx-truncated.pcx" << QByteArray();
    QTest::newRow("pcx bytes per line below width") << "pcx-bytes-per-line-smaller-than-width.pcx" << QByteArray();
    QTest::newRow("flashpix") << "flashpix.fpx" << QByteArray();
    // A null byte array means that no file is written. The next row passes "", which is empty but
    // not null, and so gets a file of zero bytes.
    QTest::newRow("missing file") << "@missing.jpg" << QByteArray();
    QTest::newRow("empty file") << "@empty.jpg" << QByteArray("");
    QTest::newRow("text named .jpg") << "@text.jpg" << QByteArray("not a picture at all\n");
    QTest::newRow("jpeg signature only") << "@signature.jpg" << QByteArray("\xff\xd8\xff\xe0", 4);
    // The pieces add up to 12 + 53 + 3 + 60 = 128 bytes, the length of a PCX header, so the file
    // ends exactly where the pixel data should begin.
    QTest::newRow("pcx header only") << "@header.pcx"
                                     << (QByteArray("\x0a\x05\x01\x08\0\0\0\0\x0f\0\x07\0", 12) + QByteArray(53, '\0')
                                         + QByteArray("\x03\x10\0", 3) + QByteArray(60, '\0'));
    QTest::newRow("folder") << "@" << QByteArray();
}

void TestFiles::refusesBrokenFiles()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QString target;
    // Has to be tested before the general @ case, which would match it too and yield an empty file
    // name.
    if (file == u"@") {
        target = m_dir->path();
    } else if (file.startsWith(u'@')) {
        target = path(file.mid(1));
        if (!bytes.isNull())
            QVERIFY(writeAll(target, bytes));
    } else {
        target = TestEnvironment::data(file);
        // Without this a missing or misspelt fixture would pass the test, since a load of a file
        // that is not there is refused as well.
        QVERIFY(QFile::exists(target));
    }

    FileControl control;
    QList<int> reports;
    control.onProgress = [&](int p) { reports << p; };
    const Result<QImage> loaded = control.load(target);
    QVERIFY(!loaded.ok());
    QVERIFY(!loaded.failure().reason.isEmpty());
    // Other percentages may be reported before the damage is found, but 100 stands for a finished
    // load and must not come before a refusal.
    QVERIFY(!reports.contains(100));
}

void TestFiles::refusesWhatIsNotAPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo without a writer") << "fifo";
    QTest::newRow("socket") << "socket";
    QTest::newRow("device") << "device";
    QTest::newRow("link to a fifo") << "link";
}

void TestFiles::refusesWhatIsNotAPlainFile()
{
    QFETCH(QString, kind);
    // The link and the socket carry an ordinary photo name, so the extension gives no hint of what
    // they are.
    QString target = path(QStringLiteral("photo.jpg"));
    const QByteArray name = QFile::encodeName(target);
    int socketFd = -1;
    if (kind == u"fifo" || kind == u"link") {
        const QString fifo = path(QStringLiteral("fifo"));
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // The link itself looks like a photo; only following it leads to the fifo. The plain fifo
        // row uses the fifo's own path instead.
        if (kind == u"link")
            QVERIFY(QFile::link(fifo, target));
        else
            target = fifo;
    } else if (kind == u"socket") {
        socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(socketFd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly smaller, so that at least one zero byte of the zero-initialised address remains
        // behind the name as its terminator.
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        // bind creates the socket's entry in the folder, and that entry is what the loader is
        // given.
        QCOMPARE(bind(socketFd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(listen(socketFd, 1), 0);
    } else {
        // A device that delivers zero bytes without end, so a loader that read until the end of
        // file would not come back.
        target = QStringLiteral("/dev/zero");
    }

    // In a child that an alarm ends, so that an open that waits fails the test instead
    // of hanging it.
    const pictra::test::ChildResult child = pictra::test::runInChild([&] {
        // The default action of SIGALRM ends the process, so five seconds are the most that both
        // loads together can take.
        alarm(5);
        const Result<QImage> loaded = loadImage(target);
        const Result<QImage> shown = loadImageForShowing(target, QSize(64, 48));
        // Exit code 1 means that one of the two loads accepted the target, 2 that the refusal came
        // without a reason, and 0 that both refused properly.
        return loaded.ok() || shown.ok() ? 1 : loaded.failure().reason.isEmpty() ? 2 : 0;
    });
    // Closed before the comparison, because a failing QCOMPARE leaves the function at once.
    if (socketFd >= 0)
        close(socketFd);
    QCOMPARE(child.exitCode, 0);
}

void TestFiles::exifOrientation_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Colours>("colours");

    // Stored 48 x 32: red, green above; blue, white below.
    QTest::newRow("1 as stored") << 1 << QSize(48, 32) << Colours{kRed, kGreen, kBlue, kWhite};
    QTest::newRow("2 mirrored") << 2 << QSize(48, 32) << Colours{kGreen, kRed, kWhite, kBlue};
    // A half turn reverses the order of the four centres: red, green, blue, white becomes white,
    // blue, green, red.
    QTest::newRow("3 half turn") << 3 << QSize(48, 32) << Colours{kWhite, kBlue, kGreen, kRed};
    QTest::newRow("4 flipped") << 4 << QSize(48, 32) << Colours{kBlue, kWhite, kRed, kGreen};
    // From here to 8 the sides change places, so 48 x 32 comes out as 32 x 48. Transposing swaps
    // rows and columns: the upper left and lower right stay, and green and blue trade places.
    QTest::newRow("5 transposed") << 5 << QSize(32, 48) << Colours{kRed, kBlue, kGreen, kWhite};
    QTest::newRow("6 quarter clockwise") << 6 << QSize(32, 48) << Colours{kBlue, kRed, kWhite, kGreen};
    QTest::newRow("7 transversed") << 7 << QSize(32, 48) << Colours{kWhite, kGreen, kBlue, kRed};
    // The stored right column, green over white, becomes the top row, and the left column, red
    // over blue, the bottom row.
    QTest::newRow("8 quarter anticlockwise") << 8 << QSize(32, 48) << Colours{kGreen, kWhite, kRed, kBlue};
    // Exif defines the values 1 to 8. The rows on either side of that range expect the image
    // unturned instead of a refusal.
    QTest::newRow("0 out of range as stored") << 0 << QSize(48, 32) << Colours{kRed, kGreen, kBlue, kWhite};
    QTest::newRow("9 out of range as stored") << 9 << QSize(48, 32) << Colours{kRed, kGreen, kBlue, kWhite};
}

void TestFiles::exifOrientation()
{
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QFETCH(Colours, colours);

    const QString stored = path(QStringLiteral("stored.jpg"));
    // The colour borders at x = 24 and y = 16 lie on the edges of 8 x 8 blocks, so with full
    // chroma each block is flat and the colours survive almost unchanged. That is why a distance
    // of 8 is enough below.
    QVERIFY(saveImage(quadrants(48, 32), stored, 100).ok());
    const QString turned = path(QStringLiteral("turned.jpg"));
    QVERIFY(writeAll(turned, withOrientation(readAll(stored), orientation)));

    const Result<QImage> loaded = loadImage(turned);
    QVERIFY(loaded.ok());
    QCOMPARE(loaded->size(), size);
    const Colours got = centres(*loaded);
    for (qsizetype i = 0; i < colours.size(); ++i)
        QVERIFY2(distance(got[i], colours[i]) <= 8, qPrintable(QString::number(i)));
}

void TestFiles::heicLoadsUpright_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<Colours>("colours");

    // The enum is passed as int to fit the column and turned back in the test. The expected orders
    // equal those of Exif values 1, 6 and 2.
    QTest::newRow("as stored") << int(heif_orientation_normal) << QSize(64, 48) << Colours{kRed, kGreen, kBlue, kWhite};
    QTest::newRow("turned a quarter clockwise")
        << int(heif_orientation_rotate_90_cw) << QSize(48, 64) << Colours{kBlue, kRed, kWhite, kGreen};
    QTest::newRow("mirrored") << int(heif_orientation_flip_horizontally) << QSize(64, 48)
                              << Colours{kGreen, kRed, kWhite, kBlue};
}

void TestFiles::heicLoadsUpright()
{
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QFETCH(Colours, colours);

    const QByteArray heic = heicFile(64, 48, heif_orientation(orientation));
    if (heic.isEmpty())
        QSKIP("libheif has no HEVC encoder here");
    // A phone names it .HEIC; the content decides anyway.
    const QString file = path(QStringLiteral("IMG_0001.HEIC"));
    QVERIFY(writeAll(file, heic));

    const Result<QImage> loaded = loadImage(file);
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.failure().reason));
    QCOMPARE(loaded->format(), QImage::Format_RGB32);
    QCOMPARE(loaded->size(), size);
    const Colours got = centres(*loaded);
    // A wider tolerance than the 8 of the Exif test, as these pixels pass through a lossy HEVC
    // encode and colour conversion.
    for (qsizetype i = 0; i < colours.size(); ++i)
        QVERIFY2(distance(got[i], colours[i]) <= 24, qPrintable(QStringLiteral("%1: %2").arg(i).arg(got[i], 8, 16)));
}

void TestFiles::heicCutShortRefused()
{
    const QByteArray heic = heicFile(64, 48, heif_orientation_normal);
    if (heic.isEmpty())
        QSKIP("libheif has no HEVC encoder here");
    const QString file = path(QStringLiteral("cut.heic"));
    // Three cuts: two at a share of the file's length and one that leaves 40 bytes of its
    // beginning. Each pass overwrites the file and starts with a new control and an empty report
    // list, so a report from one cut cannot be blamed on another.
    for (const qsizetype keep : {heic.size() * 3 / 4, heic.size() / 2, qsizetype(40)}) {
        QVERIFY(writeAll(file, heic.left(keep)));
        FileControl control;
        QList<int> reports;
        control.onProgress = [&](int p) { reports << p; };
        QVERIFY2(!control.load(file).ok(), qPrintable(QString::number(keep)));
        QVERIFY(!reports.contains(100));
    }
}

void TestFiles::adobeCmykJpeg()
{
    // Adobe CMYK stores 255 for no ink: no cyan, full magenta and yellow, no black is red.
    const uchar red[4] = {255, 0, 0, 255};
    const QString file = path(QStringLiteral("cmyk.jpg"));
    QVERIFY(writeAll(file, libjpegFile(16, 16, true, red)));
    const Result<QImage> loaded = loadImage(file);
    QVERIFY(loaded.ok());
    // With inverted values each colour is ink times black over 255: red is 255 * 255 / 255 = 255,
    // green and blue are 0 * 255 / 255 = 0. A reader that took the values as they stand would come
    // out far from red.
    QVERIFY(distance(loaded->pixel(8, 8), kRed) <= 4);
}

void TestFiles::iccProfileConvertedToSrgb()
{
    // The fourth byte only fills the array; libjpegFile copies three for RGB.
    const uchar p3[4] = {200, 100, 50, 0};
    const QString file = path(QStringLiteral("p3.jpg"));
    QVERIFY(writeAll(file, libjpegFile(16, 16, false, p3, QColorSpace(QColorSpace::DisplayP3).iccProfile())));

    const Result<QImage> loaded = loadImage(file);
    QVERIFY(loaded.ok());
    // Qt's own transform supplies the expected colour, so no converted numbers have to be kept
    // here. The tolerance of 3 below leaves room for rounding and the JPEG coding.
    const QRgb expected =
        QColorSpace(QColorSpace::DisplayP3).transformationToColorSpace(QColorSpace::SRgb).map(qRgb(200, 100, 50));
    QVERIFY(distance(expected, qRgb(200, 100, 50)) > 8); // the fixture is one where it matters
    QVERIFY2(distance(loaded->pixel(8, 8), expected) <= 3, qPrintable(QString::number(loaded->pixel(8, 8), 16)));
}

void TestFiles::saveRoundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("magic");
    QTest::addColumn<bool>("lossless");

    // The TIFF signature needs its length given because it ends in a zero byte. Jpeg is recognised
    // by three bytes, as the fourth depends on which segment comes first.
    const QByteArray jpeg("\xff\xd8\xff", 3), png("\x89PNG", 4), bmp("BM"), tiff("II*\0", 4);
    QTest::newRow(".jpg") << "w.jpg" << jpeg << false;
    QTest::newRow(".jpeg") << "w.jpeg" << jpeg << false;
    QTest::newRow(".JPG") << "W.JPG" << jpeg << false;
    QTest::newRow(".png") << "w.png" << png << true;
    QTest::newRow(".PNG") << "W.PNG" << png << true;
    QTest::newRow(".bmp") << "w.bmp" << bmp << true;
    QTest::newRow(".Bmp") << "w.Bmp" << bmp << true;
    QTest::newRow(".tif") << "w.tif" << tiff << true;
    QTest::newRow(".tiff") << "w.tiff" << tiff << true;
    QTest::newRow(".TIFF") << "W.TIFF" << tiff << true;
    QTest::newRow(".pcx is written as jpeg") << "w.pcx" << jpeg << false;
    QTest::newRow(".fpx is written as jpeg") << "w.fpx" << jpeg << false;
    QTest::newRow("no extension is jpeg") << "noextension" << jpeg << false;
    // The dot belongs to the folder, so it must not be taken for an extension of the file.
    QTest::newRow("dotted folder, no extension") << "dir.d/plain" << jpeg << false;
}

void TestFiles::saveRoundTrip()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, magic);
    QFETCH(bool, lossless);

    const QString file = path(name);
    // Needed for the row with a subfolder, since a save into a folder that does not exist fails,
    // as failedSaveKeepsOldFile checks.
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    const QImage source = noisyPhoto(120, 80);
    const Result<void> saved = saveImage(source, file, 100);
    QVERIFY2(saved.ok(), qPrintable(saved.ok() ? QString() : saved.failure().reason));
    QVERIFY(readAll(file).startsWith(magic));

    const Result<QImage> loaded = loadImage(file);
    QVERIFY(loaded.ok());
    QCOMPARE(loaded->size(), source.size());
    // The sizes were compared first because maxDistance reads both images over the extent of the
    // first. Formats without loss must match exactly.
    if (lossless)
        QCOMPARE(maxDistance(*loaded, source), 0);
    else
        QVERIFY(maxDistance(*loaded, source) <= 8); // quality 100, full chroma
}

void TestFiles::chromaSubsampling_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("factors");

    QTest::newRow("100 keeps chroma") << 100 << "1x1 1x1 1x1";
    QTest::newRow("90 keeps chroma") << 90 << "1x1 1x1 1x1";
    // Luma at 2x2 beside chroma at 1x1 means one chroma sample for four pixels. The rows 90 and 89
    // pin the switch from both sides.
    QTest::newRow("89 halves chroma") << 89 << "2x2 1x1 1x1";
    QTest::newRow("75 halves chroma") << 75 << "2x2 1x1 1x1";
}

void TestFiles::chromaSubsampling()
{
    QFETCH(int, quality);
    QFETCH(QString, factors);
    const QString file = path(QStringLiteral("c.jpg"));
    QVERIFY(saveImage(noisyPhoto(64, 64), file, quality).ok());
    QCOMPARE(sampling(readAll(file)), factors);
}

void TestFiles::qualityHonoured()
{
    // libjpeg's scaling of the standard luminance table (DC entry 16): 1 at 100, 8 at
    // 75, 16 at 50; and the file shrinks as the quality falls.
    const QImage source = noisyPhoto(256, 256);
    // Starts at the largest value so that the first file, at quality 100, passes the size
    // comparison.
    qint64 previousSize = std::numeric_limits<qint64>::max();
    // From 50 upwards libjpeg scales its table by 200 - 2 * quality per cent, rounded. At 75 that
    // is 50 per cent, (16 * 50 + 50) / 100 = 8; at 50 it is 100 per cent, so 16 stays; at 100 it
    // is 0, which is raised to the smallest allowed entry, 1.
    for (const auto &[quality, dc] : {std::pair{100, 1}, {75, 8}, {50, 16}}) {
        const QString file = path(QStringLiteral("q%1.jpg").arg(quality));
        QVERIFY(saveImage(source, file, quality).ok());
        const QByteArray bytes = readAll(file);
        QCOMPARE(lumaDcQuant(bytes), dc);
        QVERIFY(bytes.size() < previousSize);
        previousSize = bytes.size();
    }
}

void TestFiles::largeJpegDecodesAsOnePiece_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("quality");
    // Large images are encoded in strips on several threads, each strip a restart
    // interval of the file; it must decode to exactly the pixels of a one-piece encode.
    QTest::newRow("2000x1500 at 75") << QSize(2000, 1500) << 75;
    // At this quality a row of blocks covers 16 lines, and 1297 = 81 * 16 + 1, so the last row
    // holds a single line of the image and is otherwise padding. The width leaves a remainder too:
    // 1203 = 75 * 16 + 3.
    QTest::newRow("odd sides, short last strip: 1203x1297 at 75") << QSize(1203, 1297) << 75;
    // With full chroma the blocks are 8 pixels wide and high: 1501 = 187 * 8 + 5 and 1399 = 174 *
    // 8 + 7.
    QTest::newRow("full chroma: 1501x1399 at 95") << QSize(1501, 1399) << 95;
    QTest::newRow("1024x1024 at 100") << QSize(1024, 1024) << 100;
    QTest::newRow("one strip short of a second: 4000x270 at 75") << QSize(4000, 270) << 75;
}

void TestFiles::largeJpegDecodesAsOnePiece()
{
    QFETCH(QSize, size);
    QFETCH(int, quality);
    QImage source = noisyPhoto(size.width(), size.height(), 17);
    // 300 / 0.0254 = 11811.02 dots per metre, rounded to a whole number. The loaded image must
    // give back the same value after it has been through the file.
    source.setDotsPerMeterX(11811); // 300 dpi
    source.setDotsPerMeterY(11811);
    const QString file = path(QStringLiteral("big.jpg"));
    QVERIFY(saveImage(source, file, quality).ok());
    const QByteArray saved = readAll(file);
    QCOMPARE(sampling(saved), quality >= 90 ? QStringLiteral("1x1 1x1 1x1") : QStringLiteral("2x2 1x1 1x1"));

    // Starts at -1, so the zero demanded below must have been written by the decode. Restart
    // markers out of place would count as warnings there, even if the picture looked right.
    long warnings = -1;
    const QImage decoded = libjpegDecode(saved, warnings);
    QCOMPARE(warnings, 0L);
    long referenceWarnings = -1;
    // Both files go through the same decoder, so a difference can come only from the encoding.
    // Comparing with the source instead would not do, because JPEG is lossy.
    const QImage reference = libjpegDecode(onePieceJpeg(source, quality), referenceWarnings);
    QCOMPARE(decoded.size(), size);
    QVERIFY(decoded == reference);

    // The application's own reader takes it as well, with its density.
    const Result<QImage> loaded = loadImage(file);
    QVERIFY(loaded.ok());
    QVERIFY(loaded->convertToFormat(QImage::Format_RGB32) == reference);
    QCOMPARE(loaded->dotsPerMeterX(), 11811);
}

void TestFiles::stripsInKeptMemoryKeepTheBytes_data()
{
    QTest::addColumn<QSize>("kept"); // the released image whose mapping is kept
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("halfNoise"); // the top half pure noise, the rest flat
    QTest::addColumn<int>("quality");
    // A kept mapping written over (its pages in memory) beside a save in strips, larger and
    // smaller than the image saved.
    QTest::newRow("larger mapping kept") << QSize(4000, 3000) << QSize(2400, 1600) << false << 100;
    QTest::newRow("noisy strips, smaller mapping kept") << QSize(2048, 1024) << QSize(3000, 1600) << true << 100;
    QTest::newRow("4:2:0, short last strip") << QSize(2048, 1024) << QSize(1203, 1297) << false << 75;
}

void TestFiles::stripsInKeptMemoryKeepTheBytes()
{
    QFETCH(QSize, kept);
    QFETCH(QSize, size);
    QFETCH(bool, halfNoise);
    QFETCH(int, quality);
    QImage source = noisyPhoto(size.width(), size.height(), 23);
    if (halfNoise) {
        // A fixed start value makes the noise the same on each run. The unsigned arithmetic wraps
        // at 32 bits by definition, which the generator relies on.
        quint32 state = 99;
        for (int y = 0; y < size.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(source.scanLine(y));
            for (int x = 0; x < size.width(); ++x) {
                state = state * 1664525u + 1013904223u;
                // The upper 24 bits become the colour, as the low bits of such a generator repeat
                // after short periods. The upper half hardly compresses while the flat half nearly
                // vanishes, so strips differ widely in encoded size.
                line[x] = y < size.height() / 2 ? 0xff000000u | (state >> 8) : qRgb(200, 180, 160);
            }
        }
    }
    const QString file = path(QStringLiteral("kept.jpg"));
    // A mapping kept from an earlier row must not take part in the reference save that follows;
    // its bytes are what the second save has to reproduce.
    releaseKeptMemory();
    QVERIFY(saveImage(source, file, quality).ok());
    const QByteArray alone = readAll(file);
    // Within scan data a 0xff byte is followed by 0 or by a restart marker from d0 to d7, so this
    // pair cannot stem from the pixels.
    QVERIFY(alone.contains(QByteArrayView("\xff\xdd", 2))); // a restart interval: written in strips

    // Remembered only to compare addresses later; it is not read through once the image is gone.
    const uchar *at = nullptr;
    {
        QImage image = newRgb32Image(kept.width(), kept.height());
        image.fill(Qt::white); // its pages in memory, where the strips then go
        at = image.constBits();
    } // released: kept
    QVERIFY(saveImage(source, file, quality).ok());
    // The whole file is compared, not just its pixels: where the strips were held must leave no
    // trace in the output.
    QCOMPARE(readAll(file), alone);
    // The save left the mapping kept: the next image of that size gets it, zeroed.
    const QImage next = newRgb32Image(kept.width(), kept.height());
    // The same address shows that the mapping was handed out again rather than a new one made.
    QCOMPARE(next.constBits(), at);
    // The last and the first pixel stand for the whole. Both were white and may have been written
    // over by strips since, so a value of 0 shows that the memory was cleared before reuse.
    QCOMPARE(reinterpret_cast<const QRgb *>(next.constScanLine(kept.height() - 1))[kept.width() - 1], 0u);
    QCOMPARE(reinterpret_cast<const QRgb *>(next.constScanLine(0))[0], 0u);
}

void TestFiles::largeFileReadWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    // Several megabytes, not a whole number of them: read in blocks on the workers.
    QTest::newRow("bmp of 4.5 MB") << "large.bmp" << QSize(1501, 1000);
    QTest::newRow("png of several MB") << "large.png" << QSize(2201, 2000);
}

void TestFiles::largeFileReadWhole()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QImage source = noisyPhoto(size.width(), size.height(), 11);
    // Written by Qt, not by saveImage, so that a fault in reading cannot be hidden by a matching
    // one in writing.
    QVERIFY(QImageWriter(path(name)).write(source));
    // Guards the purpose of the rows: if the picture came out smaller, the test would still pass
    // without covering a large file.
    QVERIFY(QFileInfo(path(name)).size() > 4 * (1 << 20) + 1);
    const Result<QImage> loaded = loadImage(path(name));
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.failure().reason));
    QVERIFY(*loaded == source);
}

void TestFiles::saveFlattensTransparencyOntoWhite()
{
    QImage source(16, 16, QImage::Format_ARGB32);
    // Opaque blue first, then the left half fully transparent with black beneath. Dropping alpha
    // without blending would show black there, so white proves the flattening.
    source.fill(qRgba(0, 0, 255, 255));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
            source.setPixel(x, y, qRgba(0, 0, 0, 0));
    for (const QString &name : {QStringLiteral("t.png"), QStringLiteral("t.jpg")}) {
        QVERIFY(saveImage(source, path(name), 100).ok());
        const Result<QImage> loaded = loadImage(path(name));
        QVERIFY(loaded.ok());
        // Columns 2 and 13 lie well inside their halves, away from the border at 8.
        QVERIFY2(distance(loaded->pixel(2, 8), kWhite) <= 4, qPrintable(name));
        QVERIFY2(distance(loaded->pixel(13, 8), kBlue) <= 4, qPrintable(name));
    }
}

void TestFiles::failedSaveKeepsOldFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("validImage");

    QTest::newRow("folder does not exist") << "missing-folder/w.jpg" << true;
    // A path through a plain file cannot be opened, and the attempt must not damage the file that
    // stands in place of the folder.
    QTest::newRow("parent is a plain file") << "old.jpg/w.jpg" << true;
    QTest::newRow("target is a folder") << "folder" << true;
    QTest::newRow("null image over an old file") << "old.jpg" << false;
}

void TestFiles::failedSaveKeepsOldFile()
{
    QFETCH(QString, target);
    QFETCH(bool, validImage);

    const QByteArray old = readAll(TestEnvironment::data(QStringLiteral("orient6.jpg")));
    QVERIFY(writeAll(path(QStringLiteral("old.jpg")), old));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
    // Taken after the set-up, so it lists old.jpg and the folder, and any further entry afterwards
    // comes from the save.
    const QStringList before = folderEntries();

    const Result<void> saved = saveImage(validImage ? noisyPhoto(64, 64) : QImage(), path(target), 100);
    QVERIFY(!saved.ok());
    QVERIFY(!saved.failure().reason.isEmpty());
    QCOMPARE(readAll(path(QStringLiteral("old.jpg"))), old);
    QCOMPARE(folderEntries(), before); // nothing made, no folder created
    // The listing above covers only the top level, so something written into the target folder is
    // looked for separately.
    QVERIFY(QDir(path(QStringLiteral("folder"))).isEmpty());
}

void TestFiles::shortWriteKeepsOldFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    QTest::newRow("jpeg") << "old.jpg" << QSize(600, 400);
    // Written strip by strip while later strips are encoded.
    QTest::newRow("jpeg in strips") << "old.jpg" << QSize(1200, 900);
    QTest::newRow("png") << "old.png" << QSize(600, 400);
    QTest::newRow("bmp") << "old.bmp" << QSize(600, 400);
}

void TestFiles::shortWriteKeepsOldFile()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    const QString file = path(name);
    // 300 bytes, far below the limit set later, and not an image, so it cannot be confused with
    // the output of a save.
    const QByteArray old = QByteArray("old content that must survive\n").repeated(10);
    QVERIFY(writeAll(file, old));
    const QImage big = noisyPhoto(size.width(), size.height()); // well over the limit in every format

    // The file size limit makes write() come back short and then fail (EFBIG), as on a
    // full disk; the child reports whether the save claimed success.
    const pictra::test::ChildResult child = pictra::test::runInChild([&] {
        // By default this signal ends the process at the limit. Ignored, it leaves the failure to
        // write() and so to the save's own error handling.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 32768 bytes. The limit is set in the child, so the parent
        // can still write the full file at the end.
        rlimit limit{32 * 1024, 32 * 1024};
        // A code of its own keeps a limit that could not be set from passing as a correctly
        // refused save.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        return saveImage(big, file, 100).ok() ? 1 : 0;
    });
    QCOMPARE(child.exitCode, 0);
    QCOMPARE(readAll(file), old);
    // The file's own name must be the single entry: a partly written temporary file would appear
    // beside it.
    QCOMPARE(folderEntries(), QStringList{name});

    // Without the limit the same save goes through.
    QVERIFY(saveImage(big, file, 100).ok());
    QVERIFY(loadImage(file).ok());
}

void TestFiles::longestNamesReplaced_data()
{
    // Counted in encoded bytes, since file systems limit bytes and not characters; 255 is the
    // usual maximum on Linux. A temporary name made by lengthening the target's would not fit
    // there.
    QTest::addColumn<int>("length"); // bytes of the name
    QTest::addColumn<QString>("suffix");
    QTest::newRow("200 jpeg") << 200 << ".jpg";
    QTest::newRow("249 jpeg") << 249 << ".jpg";
    QTest::newRow("255 jpeg") << 255 << ".jpg";
    QTest::newRow("255 png") << 255 << ".png";
    // Two characters of three bytes and four of one make a suffix of 10 bytes, so 245 letters go
    // in front.
    QTest::newRow("255 japanese") << 255 << "写真.JPG"; // 3 bytes a character
}

void TestFiles::longestNamesReplaced()
{
    QFETCH(int, length);
    QFETCH(QString, suffix);
    QString name = suffix;
    // Each letter adds one byte, so the loop stops exactly at the wanted length; the comparison
    // after it would catch a suffix that was already too long.
    while (QFile::encodeName(name).size() < length)
        name.prepend(u'n');
    QCOMPARE(QFile::encodeName(name).size(), length);
    const QString file = path(name);
    // Each save replaces the last: the first writes a new file, the others replace it.
    for (const quint32 seed : {1u, 2u, 3u}) {
        // A different seed each time, so the pixel comparison tells this save from the one before
        // it. An old file left in place would not go unnoticed.
        const QImage image = noisyPhoto(48, 32, seed);
        const Result<void> saved = saveImage(image, file, 100);
        QVERIFY2(saved.ok(), qPrintable(saved.ok() ? QString() : saved.failure().reason));
        const Result<QImage> loaded = loadImage(file);
        QVERIFY(loaded.ok());
        QVERIFY(distance(loaded->pixel(20, 10), image.pixel(20, 10)) <= 6);
    }
    QCOMPARE(folderEntries(), QStringList{name});
}

void TestFiles::replacedFileKeepsItsPermissions()
{
    const QString file = path(QStringLiteral("working.jpg"));
    QVERIFY(writeAll(file, "old"));
    const auto mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(QFile::setPermissions(file, mode));
    QVERIFY(saveImage(noisyPhoto(16, 16), file, 90).ok());
    // The mask leaves out the digit 0x0700, the rights of the current user, which Qt derives
    // rather than stores. Owner read and write with group read are 0x6040; read back by the owner
    // they appear as 0x6640, and the mask makes the two equal.
    QCOMPARE(QFile::permissions(file) & 0x7077, mode & 0x7077);
    QVERIFY(loadImage(file).ok());

    // A new file is readable by others, as any file the user makes (umask 022).
    const mode_t old = umask(022);
    const bool saved = saveImage(noisyPhoto(16, 16), path(QStringLiteral("new.jpg")), 90).ok();
    // The umask holds for the whole process, so it is put back before a check that could leave the
    // function.
    umask(old);
    QVERIFY(saved);
    QVERIFY(QFile::permissions(path(QStringLiteral("new.jpg"))) & QFileDevice::ReadOther);
}

void TestFiles::killedMidSaveKeepsOldFile()
{
    const QString file = path(QStringLiteral("working.jpg"));
    const QByteArray old = readAll(TestEnvironment::data(QStringLiteral("orient6.jpg")));
    QVERIFY(writeAll(file, old));
    const QImage big = noisyPhoto(2000, 1500);

    // The child stops half way through its save and is killed there, as by a crash or
    // a power cut.
    int ready[2];
    // The child reports through the pipe that it has reached the middle; the parent then kills it
    // at a known point and needs no waiting time.
    QCOMPARE(pipe(ready), 0);
    // fork copies unwritten stdio buffers, so text still pending would exist in both processes.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        FileControl control;
        control.onProgress = [&](int p) {
            // The callback is called from within the save, so not returning from it holds the save
            // half done.
            if (p >= 50) {
                const char byte = 1;
                if (write(ready[1], &byte, 1) == 1)
                    for (;;)
                        pause();
                _exit(2);
            }
        };
        (void)control.save(big, file, 100);
        // The child must not return into the test runner, where it would go on with the tests as a
        // second process. _exit also leaves out the exit handlers inherited from the parent.
        _exit(3); // never got half way
    }
    QVERIFY(pid > 0);
    // As long as the parent held its own writing end, read would wait for ever if the child ended
    // without sending its byte. Closed, it lets read return 0 in that case.
    close(ready[1]);
    char byte = 0;
    const bool halfWay = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    // SIGKILL cannot be caught, so the child gets no chance to tidy up. The checks come after
    // waitpid, so a failing one leaves no child running.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    QVERIFY(halfWay);
    // Ended by a signal and not through one of the _exit calls, so it really was stopped within
    // the save.
    QVERIFY(WIFSIGNALED(status));

    QCOMPARE(readAll(file), old);
    // What the half-done save had written must not show under any name, although nobody was left
    // to delete it.
    QCOMPARE(folderEntries(), QStringList{QStringLiteral("working.jpg")});
}

void TestFiles::abortMidLoad_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("abortAt");
    QTest::addColumn<bool>("fromBytes"); // the file's bytes decoded under a job's token
    QTest::newRow("jpeg, by bands") << "big.jpg" << 30 << false;
    // A threshold of 1 means the first report above 0, since this format promises only a few
    // steps, unlike the ones read by bands or lines.
    QTest::newRow("png") << "big.png" << 1 << false;
    QTest::newRow("bmp, by rows") << "big.bmp" << 20 << false;
    QTest::newRow("pcx, by lines") << "pcx-24bit.pcx" << 20 << false;
    QTest::newRow("jpeg bytes, by bands") << "big.jpg" << 30 << true;
    QTest::newRow("png bytes") << "big.png" << 1 << true;
}

void TestFiles::abortMidLoad()
{
    QFETCH(QString, name);
    QFETCH(int, abortAt);
    QString file = TestEnvironment::data(name);
    // Names without a fixture get a picture made for them, large enough to report progress on the
    // way.
    if (!QFile::exists(file)) {
        file = path(name);
        QVERIFY(saveImage(noisyPhoto(1200, 900), file, 90).ok());
    }

    QFETCH(bool, fromBytes);
    QFile in(file);
    QVERIFY(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();

    FileControl control;
    QList<int> reports;
    // The bytes' decode is stopped through the token it was given.
    const StopToken stop;
    control.onProgress = [&](int p) {
        reports << p;
        if (p < abortAt)
            return;
        if (fromBytes)
            stop.requestStop();
        else
            control.requestAbort();
    };
    // The two ways to stop are kept apart: a load from a file obeys requestAbort, a decode of
    // bytes the token passed in.
    const Result<QImage> aborted = fromBytes ? control.loadBytes(bytes, stop) : control.load(file);
    QVERIFY(!aborted.ok());
    QCOMPARE(aborted.failure().reason, QStringLiteral("aborted"));
    QVERIFY(!reports.contains(100));

    // The same control loads again once the request is over.
    control.onProgress = [&](int p) { reports << p; };
    // The aborted run's reports are dropped, otherwise the last one could not be ascribed to the
    // second run.
    reports.clear();
    // A new token, because the first has already been asked to stop. The abort of a file load
    // needs no such step, as the control takes up work again by itself.
    const Result<QImage> again = fromBytes ? control.loadBytes(bytes, StopToken()) : control.load(file);
    QVERIFY(again.ok());
    QCOMPARE(reports.last(), 100);
}

void TestFiles::abortMidSave_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("abortAt");
    QTest::addColumn<bool>("oldFile");
    QTest::newRow("jpeg over an old file") << "w.jpg" << 40 << true;
    QTest::newRow("jpeg, new file") << "w.jpg" << 40 << false;
    QTest::newRow("png over an old file") << "w.png" << 1 << true;
    QTest::newRow("tiff, new file") << "w.tif" << 1 << false;
}

void TestFiles::abortMidSave()
{
    QFETCH(QString, name);
    QFETCH(int, abortAt);
    QFETCH(bool, oldFile);
    const QString file = path(name);
    const QByteArray old("previous working image");
    if (oldFile)
        QVERIFY(writeAll(file, old));
    const QImage image = noisyPhoto(1200, 900);

    FileControl control;
    bool pastAbort = false;
    control.onProgress = [&](int p) {
        // No report may follow the one in which the abort was asked for. Inside the lambda a
        // failing QVERIFY leaves only the callback, but the test is still marked as failed.
        QVERIFY(!pastAbort);
        if (p >= abortAt) {
            control.requestAbort();
            pastAbort = true;
        }
    };
    const Result<void> aborted = control.save(image, file, 75);
    QVERIFY(!aborted.ok());
    QCOMPARE(aborted.failure().reason, QStringLiteral("aborted"));
    // An aborted save must look as if it had not been started: the old content stays, or the
    // folder is still empty when there was no file.
    if (oldFile) {
        QCOMPARE(readAll(file), old);
        QCOMPARE(folderEntries(), QStringList{name});
    } else {
        QVERIFY(folderEntries().isEmpty());
    }

    // The old callback would ask for another abort, so it is removed before the same control saves
    // again.
    control.onProgress = nullptr;
    QVERIFY(control.save(image, file, 75).ok());
    QCOMPARE(loadImage(file)->size(), image.size());
}

void TestFiles::abortBeforeStartIsCleared()
{
    FileControl control;
    // No operation is running yet. Such a request must lapse when the next load or save starts, or
    // a late click would cancel work begun after it.
    control.requestAbort();
    QVERIFY(control.load(TestEnvironment::data(QStringLiteral("orient6.jpg"))).ok());
    control.requestAbort();
    QVERIFY(control.save(quadrants(8, 8), path(QStringLiteral("a.jpg")), 75).ok());
}

void TestFiles::progressRisesInWholeSteps_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("save");
    QTest::addColumn<int>("minimumReports");
    // JPEG is expected to report often, at least 10 times in this size; for PNG the start and the
    // end are enough.
    QTest::newRow("load big jpeg") << "p.jpg" << false << 10;
    QTest::newRow("save big jpeg") << "p.jpg" << true << 10;
    QTest::newRow("load png") << "p.png" << false << 2;
    QTest::newRow("save png") << "p.png" << true << 2;
}

void TestFiles::progressRisesInWholeSteps()
{
    QFETCH(QString, name);
    QFETCH(bool, save);
    QFETCH(int, minimumReports);
    const QString file = path(name);
    const QImage image = noisyPhoto(2000, 1500);
    // The file to load is made by the free function, before the control exists, so its progress
    // does not mix with the reports counted here.
    if (!save)
        QVERIFY(saveImage(image, file, 90).ok());

    FileControl control;
    QList<int> reports;
    control.onProgress = [&](int p) { reports << p; };
    if (save)
        QVERIFY(control.save(image, file, 75).ok());
    else
        QVERIFY(control.load(file).ok());

    QStringList shown;
    for (int r : std::as_const(reports))
        shown << QString::number(r);
    // Comes before first() and last(), which must not be called on an empty list; the smallest
    // minimum is 2.
    QVERIFY2(reports.size() >= minimumReports, qPrintable(shown.join(u' ')));
    QCOMPARE(reports.first(), 0);
    QCOMPARE(reports.last(), 100);
    // Strictly rising, so a repeated percentage fails as well. With 0 first and 100 last, all
    // reports lie between the two.
    for (qsizetype i = 1; i < reports.size(); ++i)
        QVERIFY2(reports[i] > reports[i - 1],
                 qPrintable(QStringLiteral("%1 after %2").arg(reports[i]).arg(reports[i - 1])));
}

void TestFiles::secondOperationDuringProgressRefused()
{
    const QString file = TestEnvironment::data(QStringLiteral("orient6.jpg"));
    FileControl control;
    bool innerTried = false;
    bool innerRefused = false;
    control.onProgress = [&](int p) {
        if (p > 0 && !innerTried) {
            // Set before the nested calls, so that a report made by them could not start another
            // round.
            innerTried = true;
            // Both a load and a save are tried on the busy control, and both must be refused. If
            // the load were accepted, && would skip the save and leave the flag false.
            innerRefused = !control.load(file).ok() && !control.save(quadrants(4, 4), path("x.jpg"), 75).ok();
        }
    };
    // The refused calls must not disturb the running one: it has to finish with the proper image.
    const Result<QImage> outer = control.load(file);
    QVERIFY(innerTried);
    QVERIFY(innerRefused);
    QVERIFY(outer.ok());
    QCOMPARE(outer->size(), QSize(32, 48));
    QVERIFY(!QFile::exists(path("x.jpg")));
}

void TestFiles::fileFilterOffersEveryReadableTypeInBothCases()
{
    const QString filter = photoFileFilter();
    // Expects a description followed by a single pair of parentheses at the end. From "Photos
    // (*.bmp *.BMP)" the capture is "*.bmp *.BMP", split at the spaces into two patterns.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^[^()]+\\(([^()]+)\\)$")).match(filter);
    QVERIFY2(m.hasMatch(), qPrintable(filter));
    const QStringList patterns = m.captured(1).split(u' ', Qt::SkipEmptyParts);
    for (const QString &type : {QStringLiteral("bmp"), QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                QStringLiteral("tif"), QStringLiteral("tiff"), QStringLiteral("pcx"),
                                QStringLiteral("png"), QStringLiteral("heic"), QStringLiteral("heif")}) {
        QVERIFY2(patterns.contains(QStringLiteral("*.") + type), qPrintable(type));
        // Patterns may be matched by case, and cameras often write names in capitals, so both
        // spellings have to be listed.
        QVERIFY2(patterns.contains(QStringLiteral("*.") + type.toUpper()), qPrintable(type));
    }
    // FlashPix never loads, so it is not offered.
    for (const QString &pattern : patterns)
        QVERIFY2(!pattern.endsWith(QLatin1String(".fpx"), Qt::CaseInsensitive), qPrintable(pattern));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestFiles)
#include "test_files.moc"
