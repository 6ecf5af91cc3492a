#include "imaging/thumbnails.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>

#include "app/background.h"
#include "app/controls.h"
#include "imaging/areareduction.h"
#include "imaging/files.h"
#include "pngbytes.h"
#include "poolblocker.h"
#include "testenvironment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace pictra;
using namespace pictra::imaging;
using pictra::test::TestEnvironment;

using pictra::test::be32;
using pictra::test::crc32;
using pictra::test::pngChunk;

namespace {

QByteArray text(const QByteArray &key, const QByteArray &value)
{
    return pngChunk("tEXt", key + '\0' + value);
}

// A PNG of image as another program may write it (Qt's writer), with texts after its header.
QByteArray pngWithTexts(const QImage &image, const QByteArray &texts)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "png"))
        return {};
    png.insert(8 + 25, texts);
    return png;
}

QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, 128));
    return image;
}

// A portrait-like picture: smooth shading with fine stripes and sharp edges in it.
QImage detailed(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int stripes = (x / 3 + y / 5) % 2 ? 40 : 0;
            const bool inside =
                (x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2) < width * height / 12;
            image.setPixel(x, y, qRgb(x * 200 / width + stripes, inside ? 230 : y * 180 / height, 90 + stripes));
        }
    return image;
}

// The largest difference of a channel between a and b (same size).
int largestDifference(const QImage &a, const QImage &b)
{
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q))});
        }
    return most;
}

QImage filled(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

using pictra::test::readAll;
using pictra::test::writeAll;

struct stat statOf(const QString &path)
{
    struct stat st
    {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

bool setMTime(const QString &path, time_t seconds)
{
    struct utimbuf times
    {
        seconds, seconds
    };
    return ::utime(QFile::encodeName(path).constData(), &times) == 0;
}

// The keys a thumbnail of path must carry now, naming uri (path's own by default).
QByteArray keysFor(const QString &path, QByteArray uri = {})
{
    const struct stat st = statOf(path);
    return text("Thumb::URI", uri.isEmpty() ? thumbnailUri(path) : uri)
           + text("Thumb::MTime", QByteArray::number(qint64(st.st_mtime)))
           + text("Thumb::Size", QByteArray::number(qint64(st.st_size)));
}

} // namespace

class TestThumbnails : public QObject
{
    Q_OBJECT

private slots:
    void namedByTheUri();
    void storedAndFound();
    void smallPhotoStoredOnce();
    void privateFiles();
    void staleThumbnail_data();
    void staleThumbnail();
    void refusedThumbnail_data();
    void refusedThumbnail();
    void fifoInPlaceOfAThumbnail();
    void shownAtTheBoxSize_data();
    void shownAtTheBoxSize();
    void anotherProgramsThumbnailShown_data();
    void anotherProgramsThumbnailShown();
    void pictureBoxPrefersTheThumbnail();
    void pictureBoxDecodesOnAWorker();
};

void TestThumbnails::namedByTheUri()
{
    TestEnvironment env;
    const QString cache = env.home() + QStringLiteral("/cache");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    QCOMPARE(thumbnailUri(QStringLiteral("/tmp/a b.jpg")), QByteArray("file:///tmp/a%20b.jpg"));
    // printf %s 'file:///tmp/a%20b.jpg' | md5sum
    QCOMPARE(thumbnailPath(QStringLiteral("/tmp/a b.jpg"), 512),
             cache + QStringLiteral("/thumbnails/x-large/45f1b47640b52dc5428fd58ac89fec15.png"));
    QCOMPARE(thumbnailPath(QStringLiteral("/tmp/a b.jpg"), 1024),
             cache + QStringLiteral("/thumbnails/xx-large/45f1b47640b52dc5428fd58ac89fec15.png"));
    // Without the variable (or with a relative one), under the home folder.
    qputenv("XDG_CACHE_HOME", "relative/cache");
    QCOMPARE(thumbnailFolder(), env.home() + QStringLiteral("/.cache/thumbnails"));
}

void TestThumbnails::storedAndFound()
{
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage photo = gradient(1500, 1000);
    QVERIFY(saveImage(photo, path, 100).ok());
    QVERIFY(storeThumbnail(path, photo));

    // The smallest that covers the box both ways.
    const auto small = loadThumbnail(path, QSize(300, 300));
    QVERIFY(small);
    QCOMPARE(small->size(), QSize(512, 341));
    const auto large = loadThumbnail(path, QSize(305, 345));
    QVERIFY(large);
    QCOMPARE(large->size(), QSize(1024, 683));
    QVERIFY(!loadThumbnail(path, QSize(1025, 100)));
    // A reduction of the photo: the corners keep their colours.
    const QRgb corner = large->pixel(1023, 682);
    QVERIFY(qAbs(qRed(corner) - 254) <= 2 && qAbs(qGreen(corner) - 254) <= 2 && qBlue(corner) == 128);
    QCOMPARE(large->pixel(0, 0), qRgb(0, 0, 128));

    // The keys as the standard names them, readable by other programs.
    const QImage other(thumbnailPath(path, 1024));
    QCOMPARE(other.text(QStringLiteral("Thumb::URI")), QString::fromLatin1(thumbnailUri(path)));
    QCOMPARE(other.text(QStringLiteral("Thumb::MTime")).toLongLong(), qint64(statOf(path).st_mtime));
    QCOMPARE(other.text(QStringLiteral("Thumb::Size")).toLongLong(), qint64(QFileInfo(path).size()));
    QVERIFY(!other.text(QStringLiteral("Software")).isEmpty());

    // A thumbnail another program wrote, in its own folder, serves as well.
    const QString foreign = env.home() + QStringLiteral("/foreign.jpg");
    QVERIFY(saveImage(photo, foreign, 90).ok());
    QVERIFY(QDir().mkpath(thumbnailFolder() + QStringLiteral("/large")));
    QVERIFY(writeAll(thumbnailPath(foreign, 256), pngWithTexts(filled(QSize(256, 171), Qt::red), keysFor(foreign))));
    const auto found = loadThumbnail(foreign, QSize(200, 150));
    QVERIFY(found);
    QCOMPARE(found->pixel(10, 10), qRgb(255, 0, 0));
}

void TestThumbnails::smallPhotoStoredOnce()
{
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/small.jpg");
    QVERIFY(saveImage(gradient(1200, 900), path, 100).ok());
    QVERIFY(storeThumbnail(path, gradient(1200, 900)));
    QVERIFY(QFile::exists(thumbnailPath(path, 1024)));
    // Rewritten smaller: the larger thumbnail of the old photo goes.
    const QImage photo = gradient(400, 300);
    QVERIFY(saveImage(photo, path, 100).ok());
    QVERIFY(storeThumbnail(path, photo));
    QVERIFY(!QFile::exists(thumbnailPath(path, 1024)));
    const auto thumbnail = loadThumbnail(path, QSize(400, 300));
    QVERIFY(thumbnail);
    QCOMPARE(*thumbnail, photo);
}

void TestThumbnails::privateFiles()
{
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage photo = gradient(1200, 800);
    QVERIFY(saveImage(photo, path, 100).ok());
    QVERIFY(storeThumbnail(path, photo));
    QCOMPARE(statOf(thumbnailFolder()).st_mode & 0777, 0700u);
    for (const int side : {512, 1024}) {
        const QString file = thumbnailPath(path, side);
        QCOMPARE(statOf(QFileInfo(file).path()).st_mode & 0777, 0700u);
        QCOMPARE(statOf(file).st_mode & 0777, 0600u);
    }
    // Written again over the old ones: still private, and nothing else left in the folder.
    QVERIFY(storeThumbnail(path, photo));
    QCOMPARE(statOf(thumbnailPath(path, 512)).st_mode & 0777, 0600u);
    QCOMPARE(QDir(thumbnailFolder() + QStringLiteral("/x-large")).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

void TestThumbnails::staleThumbnail_data()
{
    QTest::addColumn<bool>("changeTime");
    QTest::addColumn<bool>("changeSize");
    QTest::newRow("new modification time") << true << false;
    QTest::newRow("new size, same time") << false << true;
}

void TestThumbnails::staleThumbnail()
{
    QFETCH(bool, changeTime);
    QFETCH(bool, changeSize);
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage photo = gradient(600, 400);
    QVERIFY(saveImage(photo, path, 100).ok());
    const time_t written = statOf(path).st_mtime - 100;
    QVERIFY(setMTime(path, written));
    QVERIFY(storeThumbnail(path, photo));
    QVERIFY(loadThumbnail(path, QSize(100, 100)));

    if (changeTime)
        QVERIFY(setMTime(path, written + 1));
    if (changeSize) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("x", 1), 1);
        file.close();
        QVERIFY(setMTime(path, written));
    }
    QVERIFY(!loadThumbnail(path, QSize(100, 100)));
}

void TestThumbnails::refusedThumbnail_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("another file's URI") << QStringLiteral("uri");
    QTest::newRow("keys missing") << QStringLiteral("nokeys");
    QTest::newRow("cut short") << QStringLiteral("short");
    QTest::newRow("pixels damaged") << QStringLiteral("pixels");
    QTest::newRow("text chunk damaged") << QStringLiteral("textcrc");
    QTest::newRow("wider than any thumbnail") << QStringLiteral("wide");
    QTest::newRow("over 16 MB") << QStringLiteral("huge");
    QTest::newRow("not a PNG") << QStringLiteral("jpeg");
}

void TestThumbnails::refusedThumbnail()
{
    QFETCH(QString, damage);
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    // Small enough to have one thumbnail only.
    const QImage photo = gradient(500, 340);
    QVERIFY(saveImage(photo, path, 100).ok());
    QVERIFY(storeThumbnail(path, photo));
    const QString file = thumbnailPath(path, 512);
    QByteArray bytes = readAll(file);
    QVERIFY(loadThumbnail(path, QSize(100, 100)));
    QVERIFY(loadThumbnailForShowing(path, QSize(100, 100)));

    const QImage small = gradient(512, 341);
    if (damage == u"uri") {
        bytes = pngWithTexts(small, keysFor(path, thumbnailUri(env.home() + QStringLiteral("/other.jpg"))));
    } else if (damage == u"nokeys") {
        bytes = pngWithTexts(small, QByteArray());
    } else if (damage == u"short") {
        bytes.truncate(bytes.size() / 2);
    } else if (damage == u"pixels") {
        // A byte inside the image data: its chunk's check fails.
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
    } else if (damage == u"textcrc") {
        const qsizetype at = bytes.indexOf("Thumb::MTime") + 14;
        bytes[at] = char(bytes[at] ^ 0x01);
    } else if (damage == u"wide") {
        bytes = pngWithTexts(gradient(2100, 20), keysFor(path));
    } else if (damage == u"huge") {
        // Valid keys and pixels, then a long ancillary chunk.
        bytes = pngWithTexts(small, keysFor(path));
        bytes.insert(bytes.size() - 12, pngChunk("zzZz", QByteArray(17 << 20, 'a')));
    } else if (damage == u"jpeg") {
        bytes = readAll(path);
    }
    QVERIFY(writeAll(file, bytes));
    QVERIFY(!loadThumbnail(path, QSize(100, 100)));
    QVERIFY(!loadThumbnailForShowing(path, QSize(100, 100)));
    // The same picture stays readable whole.
    QVERIFY(loadImageForShowing(path, QSize(100, 100)).ok());
}

// A FIFO under a thumbnail's name, with nobody writing to it: refused at once, where an
// open that waits for a writer would hang the main window's opening.
void TestThumbnails::fifoInPlaceOfAThumbnail()
{
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage photo = gradient(500, 340);
    QVERIFY(saveImage(photo, path, 100).ok());
    QVERIFY(storeThumbnail(path, photo));
    const QString file = thumbnailPath(path, 512);
    QVERIFY(QFile::remove(file));
    const QByteArray name = QFile::encodeName(file);
    QCOMPARE(::mkfifo(name.constData(), 0600), 0);

    for (const bool showing : {false, true}) {
        QFuture<bool> found = QtConcurrent::run([&] {
            return showing ? loadThumbnailForShowing(path, QSize(100, 100)).has_value()
                           : loadThumbnail(path, QSize(100, 100)).has_value();
        });
        QDeadlineTimer deadline(10000);
        while (!found.isFinished() && !deadline.hasExpired())
            QThread::msleep(5);
        if (!found.isFinished()) {
            // Lets the waiting open through, so that the failure is reported, not a hang.
            const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            found.waitForFinished();
            if (writer >= 0)
                ::close(writer);
            QFAIL("the thumbnail read waited for a writer");
        }
        QVERIFY(!found.result());
    }
}

void TestThumbnails::shownAtTheBoxSize_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<QSize>("box");
    QTest::newRow("main window's box") << QSize(1500, 1000) << QSize(305, 345);
    QTest::newRow("upright photo") << QSize(1000, 1500) << QSize(305, 345);
    QTest::newRow("the thumbnail's own size") << QSize(1500, 1000) << QSize(1024, 683);
    QTest::newRow("as tall, narrower") << QSize(1500, 1000) << QSize(700, 683);
    QTest::newRow("from the x-large one") << QSize(1500, 1000) << QSize(300, 300);
    QTest::newRow("one pixel") << QSize(1500, 1000) << QSize(1, 1);
}

void TestThumbnails::shownAtTheBoxSize()
{
    QFETCH(QSize, photo);
    QFETCH(QSize, box);
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage picture = detailed(photo.width(), photo.height());
    QVERIFY(saveImage(picture, path, 100).ok());
    QVERIFY(storeThumbnail(path, picture));

    const auto whole = loadThumbnail(path, box);
    QVERIFY(whole);
    const auto shown = loadThumbnailForShowing(path, box);
    QVERIFY(shown);
    QCOMPARE(shown->size(), box);
    QCOMPARE(shown->format(), QImage::Format_RGB32);
    // Reduced as the rows come, the same pixels as the whole thumbnail reduced at once.
    QCOMPARE(*shown, detail::reduceForDisplay(*whole, box));
    // And the picture shown before, when the whole thumbnail was scaled to the box.
    const QImage before = whole->scaled(box, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Both average the area a pixel covers; they differ by rounding.
    QVERIFY2(largestDifference(*shown, before) <= 2, qPrintable(QString::number(largestDifference(*shown, before))));
}

void TestThumbnails::anotherProgramsThumbnailShown_data()
{
    QTest::addColumn<QImage>("thumbnail");
    QTest::addColumn<bool>("keysAtTheEnd");
    const QImage rgb = detailed(256, 171);
    QTest::newRow("RGB, filtered and compressed") << rgb << false;
    QTest::newRow("keys after the pixels") << rgb << true;
    QImage alpha = rgb.convertToFormat(QImage::Format_ARGB32);
    alpha.fill(qRgba(0, 0, 255, 128));
    QTest::newRow("with alpha") << alpha << false;
    QTest::newRow("grey") << rgb.convertToFormat(QImage::Format_Grayscale8) << false;
    QTest::newRow("16 bits") << rgb.convertToFormat(QImage::Format_RGBX64) << false;
}

void TestThumbnails::anotherProgramsThumbnailShown()
{
    QFETCH(QImage, thumbnail);
    QFETCH(bool, keysAtTheEnd);
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/foreign.jpg");
    QVERIFY(saveImage(gradient(900, 600), path, 90).ok());
    QVERIFY(QDir().mkpath(thumbnailFolder() + QStringLiteral("/large")));
    QByteArray png = pngWithTexts(thumbnail, keysAtTheEnd ? QByteArray() : keysFor(path));
    if (keysAtTheEnd)
        png.insert(png.size() - 12, keysFor(path));
    QVERIFY(writeAll(thumbnailPath(path, 256), png));

    const QSize box(200, 150);
    const auto whole = loadThumbnail(path, box);
    QVERIFY(whole);
    const auto shown = loadThumbnailForShowing(path, box);
    QVERIFY(shown);
    QCOMPARE(*shown, detail::reduceForDisplay(*whole, box));
    // Decoded as the general decoder does it: transparency over white.
    if (thumbnail.hasAlphaChannel()) {
        const QRgb p = whole->pixel(10, 10);
        QVERIFY2(qAbs(qRed(p) - 127) <= 1 && qAbs(qGreen(p) - 127) <= 1 && qBlue(p) == 255,
                 qPrintable(QString::number(p, 16)));
    } else {
        QCOMPARE(*whole, QImage(thumbnailPath(path, 256)).convertToFormat(QImage::Format_RGB32));
    }
}

void TestThumbnails::pictureBoxPrefersTheThumbnail()
{
    TestEnvironment env;
    const QString path = env.home() + QStringLiteral("/working.jpg");
    const QImage photo = filled(QSize(800, 600), Qt::red);
    QVERIFY(saveImage(photo, path, 100).ok());
    // A blue thumbnail tells which one the box shows.
    QVERIFY(storeThumbnail(path, filled(photo.size(), Qt::blue)));

    PictureBox box;
    box.resize(200, 150);
    std::optional<bool> shownNow;
    box.showFiles({path}, [&](bool ok) { shownNow = ok; });
    // At once: the thumbnail needs no decode.
    QCOMPARE(shownNow, std::optional<bool>(true));
    QCOMPARE(box.grab().toImage().pixel(100, 75), qRgb(0, 0, 255));

    // Stale: decoded from the file instead, on a worker.
    QVERIFY(setMTime(path, statOf(path).st_mtime + 5));
    std::optional<bool> decoded;
    box.showFiles({path}, [&](bool ok) { decoded = ok; });
    QVERIFY(!decoded);
    finishBackgroundWork();
    QCOMPARE(decoded, std::optional<bool>(true));
    const QRgb shown = box.grab().toImage().pixel(100, 75);
    QVERIFY2(qRed(shown) > 240 && qBlue(shown) < 15, qPrintable(QString::number(shown, 16)));
}

// Without thumbnails the box decodes on a worker: the first readable path is shown,
// none readable empties it, and a later call drops what an earlier one was decoding.
void TestThumbnails::pictureBoxDecodesOnAWorker()
{
    TestEnvironment env;
    const QString red = env.home() + QStringLiteral("/red.png");
    const QString green = env.home() + QStringLiteral("/green.png");
    const QString missing = env.home() + QStringLiteral("/missing.png");
    QVERIFY(filled(QSize(400, 300), Qt::red).save(red, "PNG"));
    QVERIFY(filled(QSize(400, 300), Qt::green).save(green, "PNG"));
    PictureBox box;
    box.resize(200, 150);
    const auto centre = [&] { return box.grab().toImage().pixel(100, 75); };

    QList<bool> results;
    box.showFiles({missing, red}, [&](bool ok) { results << ok; });
    finishBackgroundWork();
    QCOMPARE(results, QList<bool>{true});
    QCOMPARE(centre(), qRgb(255, 0, 0));

    results.clear();
    box.showFiles({red}, [&](bool ok) { results << ok; });
    box.showFiles({green}, [&](bool ok) { results << !ok; });
    finishBackgroundWork();
    QCOMPARE(results, QList<bool>{false});
    QCOMPARE(centre(), qRgb(0, 255, 0));

    results.clear();
    box.showFiles({missing}, [&](bool ok) { results << ok; });
    finishBackgroundWork();
    QCOMPARE(results, QList<bool>{false});
    QVERIFY(!box.hasPicture());

    // The call returns before the file is read: removed meanwhile, it is not shown.
    results.clear();
    {
        pictra::test::PoolBlocker blocker;
        box.showFiles({red}, [&](bool ok) { results << ok; });
        QVERIFY(QFile::remove(red));
    }
    finishBackgroundWork();
    QCOMPARE(results, QList<bool>{false});
    QVERIFY(!box.hasPicture());
}

QTEST_MAIN(TestThumbnails)
#include "test_thumbnails.moc"
