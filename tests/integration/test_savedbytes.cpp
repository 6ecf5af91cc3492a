// The files a set-up writes keep their bytes: the working image at quality 100 after a
// turn, the colour window's save of it, and the five sizes at quality 75 cut from that,
// each compared with the SHA-256 of the file this version writes. A change to the
// codec, the effects, their order or the way the colour window applies them shows here.
#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "colour/colourwindow.h"
#include "colour/releaseslider.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "wizard/trimming.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace pictra;
using colour::Adjustment;

namespace {

// A photo-like image: smooth gradients with a fixed pseudo-random grain, the same on
// every machine. 2400 x 1600 is large enough to be written in strips.
QImage makePhoto()
{
    QImage image(2400, 1600, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int grain = int((state >> 24) % 13) - 6;
            const auto level = [](int v) { return qBound(0, v, 255); };
            line[x] = qRgb(level(50 + x * 160 / image.width() + grain), level(80 + y * 130 / image.height() + grain),
                           level(210 - (x + y) * 110 / (image.width() + image.height()) + grain));
        }
    }
    return image;
}

QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

class Stub : public AppWindow
{
    Q_OBJECT
public:
    explicit Stub(Role role)
        : AppWindow(role)
    {}
};

void releaseAt(colour::ColourWindow *w, Adjustment a, int position)
{
    auto *s = qobject_cast<colour::ReleaseSlider *>(w->slider(a));
    QVERIFY(s);
    s->setValue(position);
    QTest::mouseClick(s, Qt::LeftButton, {}, s->handleRect().center());
}

} // namespace

class TestSavedBytes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void savedFilesKeepTheirBytes_data();
    void savedFilesKeepTheirBytes();

private:
    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<test::FakePlatformGuard> m_fake;
    QString m_turned, m_adjusted;
};

void TestSavedBytes::initTestCase()
{
    m_env = std::make_unique<test::TestEnvironment>();
    m_fake = std::make_unique<test::FakePlatformGuard>();
    const QString title = QStringLiteral("bytes.jpg");
    QVERIFY(QDir().mkpath(workingFolder()));
    QVERIFY(QDir().mkpath(photoFolder()));

    // The wizard's turn of 7 degrees, saved as the working image.
    imaging::Result<QImage> turned = imaging::rotate(makePhoto(), 700);
    QVERIFY(turned.ok());
    QVERIFY(imaging::saveImage(*turned, working_image_path(title), 100).ok());
    m_turned = QDir(m_env->home()).filePath(QStringLiteral("turned.jpg"));
    QVERIFY(QFile::copy(working_image_path(title), m_turned));

    // The colour window on it: three releases, then "保存・終了".
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Colour, [](const OpenArgs &args) { return new colour::ColourWindow(args); });
    nav.registerWindow(Role::Wizard, [] { return new Stub(Role::Wizard); });
    nav.registerWindow(Role::Wait, [] { return new Stub(Role::Wait); });
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
    test::changeSession([&](PhotoSession &session) { session.title = title; });
    auto *w = qobject_cast<colour::ColourWindow *>(nav.open(Role::Colour));
    finishBackgroundWork();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QPointer<colour::ColourWindow> guard(w);
    releaseAt(w, Adjustment::Brightness, 12);
    releaseAt(w, Adjustment::Red, -7);
    releaseAt(w, Adjustment::Blue, 9);
    releaseAt(w, Adjustment::Contrast, 15);
    releaseAt(w, Adjustment::Brightness, 4);
    QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
    QVERIFY((*m_fake)->shown.isEmpty());
    QTRY_VERIFY(guard.isNull());
    m_adjusted = working_image_path(title);

    // The five sizes cut from the adjusted working image as the wizard reads it back.
    imaging::Result<QImage> adjusted = imaging::loadImage(m_adjusted);
    QVERIFY(adjusted.ok());
    const double s = adjusted->height() / 512.0;
    for (const wizard::TrimConstants &k : wizard::kSizeTrims) {
        const wizard::CropRect r = wizard::cropRectangle(k, 40 * s, 250 * s, 330 * s);
        imaging::Result<QImage> cut = imaging::cutPolygon(*adjusted, r.xs(), r.ys());
        QVERIFY(cut.ok());
        QVERIFY(imaging::saveImage(*cut, size_image_path(k.code, title), 75).ok());
    }
}

void TestSavedBytes::cleanupTestCase()
{
    Navigator::instance().reset();
    m_fake.reset();
    m_env.reset();
}

void TestSavedBytes::savedFilesKeepTheirBytes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("sha256");
    const QString title = QStringLiteral("bytes.jpg");
    QTest::newRow("turned working image, q100")
        << m_turned << QByteArray("7d6c607b4bb46a5fe318bec846e2680952b72339a8a6e09e51e0df44b9fe2ba7");
    QTest::newRow("colour-adjusted working image, q100")
        << m_adjusted << QByteArray("a649316e4f71876eaffaefb629b791edc0f64487c547d16205b3d159ef782f84");
    const char *const sizes[] = {
        "30450ae0e75f0390df6ea9c39fb9d543928e575d3e8c799a14eedcd783cc7e27", // A
        "07bcdc48f408c2cdb47ba319edf50cc8f81d619d84ad71a359d4b52d25fcabba", // B
        "ab522d9b003b1a807f60b0d077a3eebe684637da5841c793d67d1cc5df9e7bf7", // C
        "260b951ca2af0fec7b7ed3746a72f6528b7646e38788cd1f2291096172550e7a", // D
        "94fb0ba6db66e6c2651406b9a9d5ee6904078a77870db305bc367b782db89871", // E
    };
    for (size_t i = 0; i < wizard::kSizeTrims.size(); ++i) {
        const QChar code = wizard::kSizeTrims[i].code;
        QTest::newRow(qPrintable(QStringLiteral("size %1, q75").arg(code)))
            << size_image_path(code, title) << QByteArray(sizes[i]);
    }
}

void TestSavedBytes::savedFilesKeepTheirBytes()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, sha256);
    QCOMPARE(sha256Of(file), sha256);
}

QTEST_MAIN(TestSavedBytes)
#include "test_savedbytes.moc"
