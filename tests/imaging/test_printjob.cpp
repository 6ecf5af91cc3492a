/*
 * Checks PrintJob by printing small made-up pictures to PDF files and reading those files back
 * with poppler's command line tools. Each test takes a printer from pdfPrinter, calls start,
 * printImage for each copy and finish, and only then looks at the file. pdfinfo gives page size,
 * page count and title, pdfimages the embedded pictures, and pdftoppm a rendering whose pixels are
 * sorted into black, white, red and blue. Positions go in as tenths of a millimetre from the
 * paper's corner, and the rendering scale is chosen so that pixels convert back to tenths by a
 * plain division.
 */
#include "imaging/printjob.h"

#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <optional>

using namespace pictra::imaging;

namespace {

QImage filled(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Red and blue are random for each pixel, so the picture compresses badly and a second embedded
// copy would show in the file size. The seed fixes the sequence: the same size and seed give the
// same picture.
QImage noisy(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(int(rng.bounded(256)), (x + y) & 0xff, int(rng.bounded(256))));
    return image;
}

// Runs a poppler tool; empty on failure.
std::optional<QString> run(const QString &tool, const QStringList &args)
{
    // An empty path means the tool is not on the PATH. Callers check the returned optional before
    // reading the text, as a tool that ran well may also print nothing.
    const QString exe = QStandardPaths::findExecutable(tool);
    if (exe.isEmpty())
        return std::nullopt;
    QProcess p;
    p.start(exe, args);
    // False also when the program could not start or is still running after 60 seconds, so a
    // hanging tool fails the test instead of blocking it.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The page area (x, y, w, h in tenths of a millimetre) rendered at pixelsPerTenth
// pixels per 0.1 mm, without anti-aliasing.
QImage render(const QString &pdf, const QRect &tenths, int pixelsPerTenth)
{
    const QString prefix = pdf + QStringLiteral("-render");
    // An inch is 254 tenths of a millimetre, so this many dots per inch puts a whole number of
    // pixels on each tenth: 20 per tenth is 5080 dpi, 1 per tenth is 254 dpi.
    const int dpi = 254 * pixelsPerTenth;
    // pdftoppm takes the offset and size of the cut in pixels at that resolution, hence the
    // multiplications. With smoothing off, edges stay hard and kindOf can name the pixels on both
    // sides.
    const QStringList args{QStringLiteral("-r"),
                           QString::number(dpi),
                           QStringLiteral("-x"),
                           QString::number(tenths.x() * pixelsPerTenth),
                           QStringLiteral("-y"),
                           QString::number(tenths.y() * pixelsPerTenth),
                           QStringLiteral("-W"),
                           QString::number(tenths.width() * pixelsPerTenth),
                           QStringLiteral("-H"),
                           QString::number(tenths.height() * pixelsPerTenth),
                           QStringLiteral("-aa"),
                           QStringLiteral("no"),
                           QStringLiteral("-aaVector"),
                           QStringLiteral("no"),
                           QStringLiteral("-png"),
                           QStringLiteral("-singlefile"),
                           pdf,
                           prefix};
    if (!run(QStringLiteral("pdftoppm"), args))
        return {};
    // With -singlefile the tool adds no page number to the prefix, only .png. A second rendering
    // of the same PDF overwrites the file, which does no harm because the first is already loaded.
    // A file that cannot be read gives a null image, which callers test with isNull.
    return QImage(prefix + QStringLiteral(".png")).convertToFormat(QImage::Format_RGB32);
}

// A stretch of pixels of one kind, half open: begin 190 and end 210 is 20 pixels wide with its
// middle at 200.
struct Run
{
    int begin; // first pixel
    int end; // one past the last
    QString kind;
    double middle() const { return (begin + end) / 2.0; }
};

// The limits leave gaps between the kinds on purpose. A blend such as (120, 0, 0) fits none of
// them and becomes "other", which then shows up as a run of its own and breaks the expected
// sequence of colours.
QString kindOf(QRgb p)
{
    if (qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60)
        return QStringLiteral("black");
    if (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200)
        return QStringLiteral("white");
    if (qRed(p) > 150 && qGreen(p) < 90 && qBlue(p) < 90)
        return QStringLiteral("red");
    if (qBlue(p) > 150 && qRed(p) < 90 && qGreen(p) < 90)
        return QStringLiteral("blue");
    return QStringLiteral("other");
}

// Runs of equal kind along a line of pixels.
QList<Run> runs(const QList<QRgb> &line)
{
    QList<Run> out;
    for (int i = 0; i < line.size(); ++i) {
        const QString k = kindOf(line[i]);
        // A new run opens only when the kind changes, so neighbouring runs differ in kind and
        // together cover the line without gaps. Red, red, white gives red 0..2 and white 2..3; an
        // empty line gives no runs.
        if (out.isEmpty() || out.last().kind != k)
            out.append({i, i + 1, k});
        else
            out.last().end = i + 1;
    }
    return out;
}

QList<QRgb> row(const QImage &image, int y)
{
    QList<QRgb> out;
    for (int x = 0; x < image.width(); ++x)
        out.append(image.pixel(x, y));
    return out;
}

QList<QRgb> column(const QImage &image, int x)
{
    QList<QRgb> out;
    for (int y = 0; y < image.height(); ++y)
        out.append(image.pixel(x, y));
    return out;
}

// Text for failure messages, such as "white 0..190, black 190..210".
QString describe(const QList<Run> &rs)
{
    QStringList parts;
    for (const Run &r : rs)
        parts << QStringLiteral("%1 %2..%3").arg(r.kind).arg(r.begin).arg(r.end);
    return parts.join(QStringLiteral(", "));
}

} // namespace

class TestPrintJob : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again for each data row, so no run sees the
    // files of another.
    void init();
    void pageSize_data();
    void pageSize();
    void copiesLandAtTenths();
    void imageEmbeddedOnce_data();
    void imageEmbeddedOnce();
    void photoKeptLossless();
    void largePhotoReducedToPrintResolution();
    void secondStartKeepsJobAndPage();
    void nullImagePrintsNothing();
    void failures();

private:
    // Valid only once init has made the directory.
    QString pdfPath(const QString &name) const { return m_dir->filePath(name); }
    // A printer writing name as PDF, set up as the print windows do before the dialog.
    std::unique_ptr<QPrinter> pdfPrinter(const QString &name, bool prepare = true)
    {
        auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
        if (prepare)
            PrintJob::preparePrinter(*printer);
        printer->setOutputFormat(QPrinter::PdfFormat);
        printer->setOutputFileName(pdfPath(name));
        return printer;
    }
    QByteArray bytes(const QString &name) const
    {
        // A file that cannot be opened reads as empty, which fails the checks on its content in
        // the tests.
        QFile f(pdfPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Replaced by init; destroying the old directory object also deletes the PDFs and renderings
    // in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPrintJob::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // A missing tool fails the test here, before its body runs, rather than skipping it or failing
    // later with a less clear message.
    for (const char *tool : {"pdftoppm", "pdfinfo", "pdfimages"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(),
                 "poppler-utils is needed (scripts/install-deps)");
}

void TestPrintJob::pageSize_data()
{
    // Sizes are in points of 1/72 inch: A4 is 210 mm wide, and 210 / 25.4 * 72 = 595.276. Both
    // rows without a choice expect A4, whether or not the printer was prepared.
    QTest::addColumn<bool>("prepare");
    QTest::addColumn<int>("chosen"); // QPageSize::PageSizeId the dialog set, -1 none
    QTest::addColumn<QSizeF>("points");
    QTest::newRow("prepared, dialog left it") << true << -1 << QSizeF(595.276, 841.890);
    QTest::newRow("not prepared") << false << -1 << QSizeF(595.276, 841.890);
    QTest::newRow("user chose A5") << true << int(QPageSize::A5) << QSizeF(419.528, 595.276);
    QTest::newRow("user chose Letter") << true << int(QPageSize::Letter) << QSizeF(612, 792);
}

void TestPrintJob::pageSize()
{
    QFETCH(bool, prepare);
    QFETCH(int, chosen);
    QFETCH(QSizeF, points);
    auto printer = pdfPrinter(QStringLiteral("page.pdf"), prepare);
    // Set after the preparation, as a dialog would do it, so the job has to keep this size rather
    // than go back to A4.
    if (chosen >= 0)
        printer->setPageSize(QPageSize(QPageSize::PageSizeId(chosen)));
    // The dialog may also leave margins; the job prints from the physical corner anyway.
    printer->setPageMargins(QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter);
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("イメ－ジ印刷中")).ok());
    QVERIFY(job.printImage(filled(20, 20, qRgb(255, 0, 0)), {100, 100, 200, 200}).ok());
    QVERIFY(job.finish().ok());
    const auto info = run(QStringLiteral("pdfinfo"), {pdfPath(QStringLiteral("page.pdf"))});
    QVERIFY(info);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Page size:\\s+([0-9.]+) x ([0-9.]+) pts")).match(*info);
    QVERIFY2(m.hasMatch(), qPrintable(*info));
    // Half a point of slack allows for page sizes rounded to whole points: A5 written as 420 wide
    // is 0.472 off and still passes.
    QVERIFY2(std::abs(m.captured(1).toDouble() - points.width()) <= 0.5, qPrintable(m.captured(0)));
    QVERIFY2(std::abs(m.captured(2).toDouble() - points.height()) <= 0.5, qPrintable(m.captured(0)));
    QVERIFY(info->contains(QStringLiteral("Pages:           1")));
    // Holds in spite of the margins set above; in full page mode the origin is the paper's corner,
    // not the corner of the printable area.
    QVERIFY(printer->fullPage());
}

void TestPrintJob::copiesLandAtTenths()
{
    // Two touching copies of the first row of a "３＊２．５" sheet, red and blue.
    auto printer = pdfPrinter(QStringLiteral("grid.pdf"));
    // As a dialog may leave it: margins, not full page. Positions stay on the paper's corner.
    printer->setFullPage(false);
    printer->setPageMargins(QMarginsF(12, 15, 12, 15), QPageLayout::Millimeter);
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    // The rectangle is left, top, right, bottom in tenths of a millimetre: 25.5 mm wide and 30.5
    // mm high. The next copy starts at 355, where this one ends, so the two frames must fall on
    // one line.
    QVERIFY(job.printImage(filled(50, 60, qRgb(255, 0, 0)), {100, 100, 355, 405}).ok());
    QVERIFY(job.printImage(filled(50, 60, qRgb(0, 0, 255)), {355, 100, 610, 405}).ok());
    QVERIFY(job.finish().ok());

    // 20 pixels per 0.1 mm: the frame line (0.1 mm) is 20 pixels wide.
    const int k = 20;
    const QString pdf = pdfPath(QStringLiteral("grid.pdf"));
    const QImage across = render(pdf, QRect(90, 250, 530, 1), k); // x 9 mm .. 62 mm at y 25 mm
    QVERIFY(!across.isNull());
    const QList<Run> h = runs(row(across, 0));
    // white | frame at 100 | red | shared frame at 355 | blue | frame at 610 | white
    QStringList kinds;
    for (const Run &r : h)
        kinds << r.kind;
    // Besides the order of colours this fixes the number of runs at seven, which the indexes 1, 3
    // and 5 below depend on. Two frame lines side by side at 355 instead of one would still be one
    // black run, so the width check below matters too.
    QCOMPARE(kinds.join(u' '), QStringLiteral("white black red black blue black white"));
    const double edges[] = {100, 355, 610};
    for (int i = 0; i < 3; ++i) {
        const Run &line = h[1 + 2 * i];
        // The strip starts at 90 tenths, so the frame at 100 should be centred on pixel (100 - 90)
        // * 20 = 200, and 90 + 200 / 20 gives 100 again.
        const double centre = 90 + line.middle() / k; // back to tenths of a millimetre
        // 0.1 of a tenth is 0.01 mm, or 2 pixels at this scale.
        QVERIFY2(std::abs(centre - edges[i]) <= 0.1, qPrintable(describe(h)));
        QVERIFY2(line.end - line.begin >= k - 4 && line.end - line.begin <= k + 4, qPrintable(describe(h)));
    }

    const QImage down = render(pdf, QRect(200, 90, 1, 330), k); // y 9 mm .. 42 mm at x 20 mm
    QVERIFY(!down.isNull());
    const QList<Run> v = runs(column(down, 0));
    QCOMPARE(v.size(), 5); // white, frame at 100, red, frame at 405, white
    QCOMPARE(v[2].kind, QStringLiteral("red"));
    QVERIFY2(std::abs(90 + v[1].middle() / k - 100) <= 0.1, qPrintable(describe(v)));
    QVERIFY2(std::abs(90 + v[3].middle() / k - 405) <= 0.1, qPrintable(describe(v)));
}

void TestPrintJob::imageEmbeddedOnce_data()
{
    QTest::addColumn<int>("images");
    // The total on the sheet, not per picture: with two images the copies alternate between them.
    QTest::addColumn<int>("copies");
    QTest::newRow("one copy") << 1 << 1;
    QTest::newRow("56 copies of one size") << 1 << 56;
    QTest::newRow("two images, 10 copies each") << 2 << 20;
}

void TestPrintJob::imageEmbeddedOnce()
{
    QFETCH(int, images);
    QFETCH(int, copies);
    // Equal in size and different in pixels, so the two must be told apart by more than their
    // dimensions. At 300 x 360 they stay just below the print resolution for a 25.5 x 30.5 mm copy
    // and are not reduced.
    const QList<QImage> pictures{noisy(300, 360, 1), noisy(300, 360, 2)};
    auto printer = pdfPrinter(QStringLiteral("sheet.pdf"));
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    for (int i = 0; i < copies; ++i) {
        // Seven to a row. The last of 56 copies, i = 55, lands in row 7, column 6 and ends at 1885
        // x 2540 tenths, inside A4's 2100 x 2970.
        const int r = i / 7, c = i % 7;
        // A fresh QImage handle each time, sharing the pixels, as a window passes it.
        const QImage picture = pictures[i % images];
        QVERIFY(job.printImage(picture, {100 + 255 * c, 100 + 305 * r, 355 + 255 * c, 405 + 305 * r}).ok());
    }
    QVERIFY(job.finish().ok());
    const QByteArray pdf = bytes(QStringLiteral("sheet.pdf"));
    QCOMPARE(pdf.count("/Subtype /Image"), qsizetype(images));
    // DCTDecode is the PDF name for JPEG data, which would lose detail.
    QVERIFY(!pdf.contains("/DCTDecode"));
    // One embedded image per picture, however many copies.
    const auto list = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdfPath(QStringLiteral("sheet.pdf"))});
    QVERIFY(list);
    QSet<QString> objects;
    // The first two lines are the column titles and a rule. Of the fields, 2 is the type, 8 the
    // encoding and 10 the object number; the size test drops the empty line at the end. A
    // transparency mask would be listed with another type than "image" and fail. Object numbers go
    // into a set because one embedded picture may be listed once for each use.
    for (const QString &line : list->split(u'\n').mid(2)) {
        const QStringList f = line.simplified().split(u' ');
        if (f.size() > 11) {
            QCOMPARE(f[2], QStringLiteral("image"));
            QVERIFY2(f[8] != QStringLiteral("jpeg"), qPrintable(line));
            objects.insert(f[10]);
        }
    }
    QCOMPARE(objects.size(), images);
    if (copies == 56) {
        // The copies add drawing commands only: well under twice a one-copy sheet.
        auto single = pdfPrinter(QStringLiteral("single.pdf"));
        PrintJob one;
        QVERIFY(one.start(*single, QStringLiteral("job")).ok());
        QVERIFY(one.printImage(pictures[0], {100, 100, 355, 405}).ok());
        QVERIFY(one.finish().ok());
        QVERIFY2(pdf.size() < 2 * bytes(QStringLiteral("single.pdf")).size(),
                 qPrintable(QStringLiteral("%1 bytes").arg(pdf.size())));
    }
}

void TestPrintJob::photoKeptLossless()
{
    const QImage picture = noisy(40, 30, 5);
    auto printer = pdfPrinter(QStringLiteral("lossless.pdf"));
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    // 40 x 30 pixels on 40 x 30 mm is far below the print resolution, so the picture must go in
    // unscaled and can be compared pixel by pixel.
    QVERIFY(job.printImage(picture, {100, 100, 500, 400}).ok());
    QVERIFY(job.finish().ok());
    const QString prefix = m_dir->filePath(QStringLiteral("extracted"));
    QVERIFY(
        run(QStringLiteral("pdfimages"), {QStringLiteral("-png"), pdfPath(QStringLiteral("lossless.pdf")), prefix}));
    // pdfimages numbers its files from 000. Converting to RGB32 gives both pictures opaque pixels,
    // so comparing whole pixel values compares colour alone.
    const QImage extracted = QImage(prefix + QStringLiteral("-000.png")).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(extracted.size(), picture.size());
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            QCOMPARE(extracted.pixel(x, y), picture.pixel(x, y));
}

void TestPrintJob::largePhotoReducedToPrintResolution()
{
    auto printer = pdfPrinter(QStringLiteral("reduced.pdf"));
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    // 25.5 x 30.5 mm: at 300 dpi 301.2 x 360.2 pixels, rounded up to 302 x 361.
    QVERIFY(job.printImage(noisy(3000, 3600, 3), {100, 100, 355, 405}).ok());
    QVERIFY(job.printImage(noisy(3000, 3600, 3), {355, 100, 610, 405}).ok());
    QVERIFY(job.printImage(noisy(200, 240, 4), {610, 100, 865, 405}).ok());
    QVERIFY(job.finish().ok());
    const auto list =
        run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdfPath(QStringLiteral("reduced.pdf"))});
    QVERIFY(list);
    QStringList sizes;
    for (const QString &line : list->split(u'\n').mid(2)) {
        // Fields 3 and 4 are width and height. Lines are counted here, not distinct objects as in
        // imageEmbeddedOnce.
        const QStringList f = line.simplified().split(u' ');
        if (f.size() > 11)
            sizes << f[3] + u'x' + f[4];
    }
    // Each large photo is embedded reduced, the small one as it is.
    QCOMPARE(sizes.size(), 3);
    const QString reduced = QStringLiteral("%1x%2")
                                .arg(std::ceil(25.5 / 25.4 * PrintJob::kPrintDpi))
                                .arg(std::ceil(30.5 / 25.4 * PrintJob::kPrintDpi));
    QCOMPARE(sizes.count(reduced), 2);
    QVERIFY(sizes.contains(QStringLiteral("200x240")));
}

void TestPrintJob::secondStartKeepsJobAndPage()
{
    auto printer = pdfPrinter(QStringLiteral("rows.pdf"));
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("first")).ok());
    QVERIFY(job.isOpen());
    QVERIFY(job.printImage(filled(10, 10, qRgb(255, 0, 0)), {100, 100, 600, 600}).ok());
    // Starting an open job succeeds without beginning another: the title stays "first", and both
    // pictures end up on the one page.
    QVERIFY(job.start(*printer, QStringLiteral("second")).ok());
    QVERIFY(job.printImage(filled(10, 10, qRgb(0, 0, 255)), {100, 600, 450, 1050}).ok());
    QVERIFY(job.finish().ok());
    QVERIFY(!job.isOpen());
    const auto info = run(QStringLiteral("pdfinfo"), {pdfPath(QStringLiteral("rows.pdf"))});
    QVERIFY(info);
    QVERIFY2(info->contains(QStringLiteral("Pages:           1")), qPrintable(*info));
    QVERIFY2(info->contains(QStringLiteral("Title:           first")), qPrintable(*info));
    const QImage page = render(pdfPath(QStringLiteral("rows.pdf")), QRect(0, 0, 2100, 2970), 1);
    // At one pixel per tenth the coordinates are those of the print calls: (350, 350) is the
    // middle of the red square, (275, 825) the middle of the blue rectangle.
    QCOMPARE(kindOf(page.pixel(350, 350)), QStringLiteral("red"));
    QCOMPARE(kindOf(page.pixel(275, 825)), QStringLiteral("blue"));
}

void TestPrintJob::nullImagePrintsNothing()
{
    auto printer = pdfPrinter(QStringLiteral("empty.pdf"));
    PrintJob job;
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    // A null image counts as success, and not even the frame may be drawn: each pixel of the page
    // has to stay pure white.
    QVERIFY(job.printImage(QImage(), {100, 100, 355, 405}).ok());
    QVERIFY(job.finish().ok());
    const QImage page = render(pdfPath(QStringLiteral("empty.pdf")), QRect(0, 0, 2100, 2970), 1);
    QVERIFY(!page.isNull());
    for (int y = 0; y < page.height(); ++y)
        for (int x = 0; x < page.width(); ++x)
            if (page.pixel(x, y) != qRgb(255, 255, 255))
                QFAIL(qPrintable(QStringLiteral("mark at %1,%2").arg(x).arg(y)));
}

void TestPrintJob::failures()
{
    PrintJob job;
    // Printing before start is reported as a failure with its own code, while finish without an
    // open job succeeds, so callers may call finish unconditionally.
    const Result<void> early = job.printImage(filled(4, 4, qRgb(0, 0, 0)), {0, 0, 10, 10});
    QVERIFY(!early.ok());
    QCOMPARE(early.failure().code, kPrintNotStarted);
    QVERIFY(job.finish().ok()); // nothing open: nothing to do

    QPrinter unwritable(QPrinter::HighResolution);
    unwritable.setOutputFormat(QPrinter::PdfFormat);
    // The folder does not exist, so the output file cannot be created and start has to report it.
    unwritable.setOutputFileName(m_dir->filePath(QStringLiteral("no-such-folder/out.pdf")));
    const Result<void> begun = job.start(unwritable, QStringLiteral("job"));
    QVERIFY(!begun.ok());
    QCOMPARE(begun.failure().code, kPrintCannotBegin);
    QVERIFY(!begun.failure().outOfMemory);
    QVERIFY(!begun.failure().reason.isEmpty());
    QVERIFY(!job.isOpen());

    // The same job object starts fine on a good printer afterwards.
    auto printer = pdfPrinter(QStringLiteral("after.pdf"));
    QVERIFY(job.start(*printer, QStringLiteral("job")).ok());
    // No picture was printed, yet finish must still leave a PDF file behind.
    QVERIFY(job.finish().ok());
    QVERIFY(bytes(QStringLiteral("after.pdf")).startsWith("%PDF"));
}

QTEST_MAIN(TestPrintJob)
#include "test_printjob.moc"
