#include "colour/colourwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "colour/releaseslider.h"
#include "fakeplatform.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/thumbnails.h"
#include "latchloader.h"
#include "testenvironment.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace pictra;
using colour::Adjustment;
using colour::ColourWindow;

Q_DECLARE_METATYPE(Adjustment)

namespace {

const QString kLoadFailed = QStringLiteral("画像ファイルの読込に失敗しました。");
const QString kShowFailed = QStringLiteral("画像の表示に失敗しました。");
const QString kSaveFailed = QStringLiteral("イメ－ジファイルの保存に失敗しました。");

// A small photo with every channel spread over the middle levels, where brightness,
// balance and contrast all move pixels.
QImage makePhoto(int seed)
{
    QImage image(48, 36, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(30 + x * 4 + seed, 40 + y * 5, 220 - x * 2 - y * 2 - seed));
    return image;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stands in for the windows ColourWindow hands over to.
class Stub : public AppWindow
{
    Q_OBJECT
public:
    explicit Stub(Role role)
        : AppWindow(role)
    {}
};

// Effects that record what they were passed and run the imaging effects, or fail.
struct Recorder
{
    QStringList calls;
    int failures = 0; // the next this many calls fail

    colour::Effects effects()
    {
        colour::Effects e;
        e.brightness = [this](QImage &image, int change) -> imaging::Result<void> {
            calls << QStringLiteral("brightness %1").arg(change);
            if (failures > 0 && failures--)
                return imaging::fail(QStringLiteral("refused"));
            return imaging::adjustBrightness(image, change);
        };
        e.colourBalance = [this](QImage &image, int red, int green, int blue) -> imaging::Result<void> {
            calls << QStringLiteral("colourBalance %1 %2 %3").arg(red).arg(green).arg(blue);
            if (failures > 0 && failures--)
                return imaging::fail(QStringLiteral("refused"));
            return imaging::adjustColourBalance(image, red, green, blue);
        };
        e.toneCurve = [this](QImage &image, const std::array<int, 5> &xs,
                             const std::array<int, 5> &ys) -> imaging::Result<void> {
            QStringList points;
            for (int i = 0; i < 5; ++i)
                points << QStringLiteral("%1,%2").arg(xs[i]).arg(ys[i]);
            calls << QStringLiteral("toneCurve ") + points.join(u' ');
            if (failures > 0 && failures--)
                return imaging::fail(QStringLiteral("refused"));
            return imaging::adjustToneCurve(image, xs, ys);
        };
        return e;
    }
};

colour::ReleaseSlider *sliderOf(ColourWindow *w, Adjustment a)
{
    return qobject_cast<colour::ReleaseSlider *>(w->slider(a));
}

// Moves the slider as the keyboard would, then clicks its thumb: a release where the
// thumb already is.
void releaseAt(ColourWindow *w, Adjustment a, int position)
{
    auto *s = sliderOf(w, a);
    s->setValue(position);
    QTest::mouseClick(s, Qt::LeftButton, {}, s->handleRect().center());
}

QPushButton *button(ColourWindow *w, const char *name)
{
    return w->findChild<QPushButton *>(QString::fromLatin1(name));
}

} // namespace

class TestForm8 : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void releasePassesChangeSinceApplied_data();
    void releasePassesChangeSinceApplied();
    void everyMouseReleaseApplies_data();
    void everyMouseReleaseApplies();
    void everyCommittedMoveApplies_data();
    void everyCommittedMoveApplies();
    void saveAppliesWhatIsPending();
    void failedEffectChangesNothing();
    void releasesComposeOnTheShownImage();
    void pictureShownIsTheResultReduced();

    void openingPicksThePhoto_data();
    void openingPicksThePhoto();
    void redoResetsAndReloads_data();
    void redoResetsAndReloads();

    void openingReadsOffTheGuiThread();
    void closingWhileReadingIsSafe();
    void closingWhileSavingWaitsForTheSave();

    void saveWritesWorkingImageAndOpensWizard();
    void saveFailureKeepsTheWindow_data();
    void saveFailureKeepsTheWindow();
    void leavingWithoutSaving_data();
    void leavingWithoutSaving();

private:
    // Working image and source photo on disk, settings and title as the wizard leaves them.
    void preparePhotos(const QString &title);
    ColourWindow *open();
    test::FakePlatform &fake() { return **m_fake; }

    std::unique_ptr<test::TestEnvironment> m_env;
    std::unique_ptr<test::FakePlatformGuard> m_fake;
    Recorder m_recorder;
    QImage m_working;
    QImage m_source;
    QString m_sourcePath;
};

void TestForm8::init()
{
    m_env = std::make_unique<test::TestEnvironment>();
    m_fake = std::make_unique<test::FakePlatformGuard>();
    m_recorder = Recorder();
    m_working = makePhoto(0);
    m_source = makePhoto(9);
    m_sourcePath = m_env->home() + QStringLiteral("/Pictures/source.png");
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Colour,
                       [this](const OpenArgs &args) { return new ColourWindow(args, m_recorder.effects()); });
    nav.registerWindow(Role::Wizard, [] { return new Stub(Role::Wizard); });
    test::changeSession([](PhotoSession &session) { session.wizardEntry = WizardEntry::ToColour; });
}

void TestForm8::cleanup()
{
    m_fake.reset();
    m_env.reset();
}

void TestForm8::preparePhotos(const QString &title)
{
    QVERIFY(QDir().mkpath(workingFolder()));
    QVERIFY(QDir().mkpath(m_env->home() + QStringLiteral("/Pictures")));
    QVERIFY(imaging::saveImage(m_working, working_image_path(title), 100).ok());
    QVERIFY(imaging::saveImage(m_source, m_sourcePath, 100).ok());
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), m_sourcePath));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
    // As the main window's opening leaves the session.
    test::changeSession([](PhotoSession &session) { session.readStored(); });
}

ColourWindow *TestForm8::open()
{
    auto *w = qobject_cast<ColourWindow *>(Navigator::instance().open(Role::Colour));
    if (w && !QTest::qWaitForWindowExposed(w))
        return nullptr;
    // The photo is read on a worker.
    finishBackgroundWork();
    return w;
}

void TestForm8::releasePassesChangeSinceApplied_data()
{
    QTest::addColumn<Adjustment>("adjustment");
    QTest::addColumn<QList<int>>("positions");
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("brightness 20 then 5")
        << Adjustment::Brightness << QList<int>{20, 5} << QStringList{"brightness 20", "brightness -15"};
    QTest::newRow("release without moving") << Adjustment::Brightness << QList<int>{0} << QStringList{"brightness 0"};
    QTest::newRow("red -30") << Adjustment::Red << QList<int>{-30} << QStringList{"colourBalance -30 0 0"};
    QTest::newRow("green 10 then 10") << Adjustment::Green << QList<int>{10, 10}
                                      << QStringList{"colourBalance 0 10 0", "colourBalance 0 0 0"};
    QTest::newRow("blue 50") << Adjustment::Blue << QList<int>{50} << QStringList{"colourBalance 0 0 50"};
    QTest::newRow("contrast 0 to 50") << Adjustment::Contrast << QList<int>{50}
                                      << QStringList{"toneCurve 0,0 64,14 128,128 192,242 255,255"};
    QTest::newRow("contrast 0 to -50") << Adjustment::Contrast << QList<int>{-50}
                                       << QStringList{"toneCurve 0,0 64,114 128,128 192,142 255,255"};
    QTest::newRow("contrast -50 to 50, points leave 0..255")
        << Adjustment::Contrast << QList<int>{-50, 50}
        << QStringList{"toneCurve 0,0 64,114 128,128 192,142 255,255", "toneCurve 0,0 64,-36 128,128 192,292 255,255"};
}

void TestForm8::releasePassesChangeSinceApplied()
{
    QFETCH(Adjustment, adjustment);
    QFETCH(QList<int>, positions);
    QFETCH(QStringList, calls);
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);

    for (int position : std::as_const(positions)) {
        const qint64 before = w->display()->scaledPixmap().cacheKey();
        releaseAt(w, adjustment, position);
        QCOMPARE(w->appliedValue(adjustment), position);
        // Every release replaces the shown image, a change of 0 included.
        QVERIFY(w->display()->hasImage());
        QVERIFY(w->display()->scaledPixmap().cacheKey() != before);
    }
    QCOMPARE(m_recorder.calls, calls);
    for (Adjustment other :
         {Adjustment::Brightness, Adjustment::Red, Adjustment::Green, Adjustment::Blue, Adjustment::Contrast}) {
        if (other != adjustment)
            QCOMPARE(w->appliedValue(other), 0);
    }
    QVERIFY(fake().shown.isEmpty());
}

void TestForm8::everyMouseReleaseApplies_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("besideThumb");
    QTest::addColumn<int>("value");

    // A click beside the thumb moves by the large step without any drag.
    QTest::newRow("left beside the thumb") << Qt::LeftButton << true << 5;
    QTest::newRow("left on the thumb") << Qt::LeftButton << false << 0;
    QTest::newRow("right on the thumb") << Qt::RightButton << false << 0;
    QTest::newRow("right beside the thumb") << Qt::RightButton << true << 0;
}

void TestForm8::everyMouseReleaseApplies()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, besideThumb);
    QFETCH(int, value);
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);

    auto *s = sliderOf(w, Adjustment::Brightness);
    const QRect thumb = s->handleRect();
    const QPoint at = besideThumb ? QPoint(thumb.right() + 2 * thumb.width(), thumb.center().y()) : thumb.center();
    QVERIFY(s->rect().contains(at));
    QTest::mouseClick(s, button, {}, at);

    QCOMPARE(s->value(), value);
    QCOMPARE(m_recorder.calls, QStringList{QStringLiteral("brightness %1").arg(value)});
    QCOMPARE(w->appliedValue(Adjustment::Brightness), value);
}

void TestForm8::everyCommittedMoveApplies_data()
{
    QTest::addColumn<QString>("move");
    QTest::addColumn<int>("position");
    QTest::newRow("arrow keys and page up") << "keys" << 7;
    QTest::newRow("mouse wheel") << "wheel" << 3;
    QTest::newRow("click beside the thumb") << "groove" << 5;
}

// A move that is not a drag is applied once, with the whole change, and a release where
// the thumb then is applies nothing more than the Part's change of 0.
void TestForm8::everyCommittedMoveApplies()
{
    QFETCH(QString, move);
    QFETCH(int, position);
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));

    auto *s = sliderOf(w, Adjustment::Red);
    if (move == QLatin1String("keys")) {
        s->setFocus();
        QTest::keyClick(s, Qt::Key_Right);
        QTest::keyClick(s, Qt::Key_Right);
        QTest::keyClick(s, Qt::Key_PageUp);
    } else if (move == QLatin1String("wheel")) {
        const QPoint at = s->handleRect().center();
        QWheelEvent wheel(QPointF(at), QPointF(s->mapToGlobal(at)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(s, &wheel);
    } else {
        QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(s->width() - 3, s->handleRect().center().y()));
    }
    QCOMPARE(s->value(), position);
    QTRY_COMPARE(w->appliedValue(Adjustment::Red), position);
    // On the shown picture at once, on the photo when it is read.
    const QString call = QStringLiteral("colourBalance %1 0 0").arg(position);
    QCOMPARE(m_recorder.calls, QStringList{call});
    QCOMPARE(w->image(), *imaging::colourBalance(m_working, position, 0, 0));
    QCOMPARE(m_recorder.calls, (QStringList{call, call}));

    // Nothing is applied twice.
    QTest::qWait(20);
    QCOMPARE(m_recorder.calls.size(), 2);
}

// A move not applied yet when "保存・終了" is pressed is applied before the write.
void TestForm8::saveAppliesWhatIsPending()
{
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);
    sliderOf(w, Adjustment::Brightness)->setValue(12); // no event loop between the two
    QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    finishBackgroundWork();
    // The shown picture, then the photo before it is written.
    QCOMPARE(m_recorder.calls, (QStringList{"brightness 12", "brightness 12"}));
    auto written = imaging::loadImage(working_image_path(QStringLiteral("photo.png")));
    QVERIFY(written.ok());
    QCOMPARE(*written, *imaging::brightness(m_working, 12));
    // The main window's thumbnail shows the written photo too.
    const auto thumbnail = imaging::loadThumbnail(working_image_path(QStringLiteral("photo.png")), m_working.size());
    QVERIFY(thumbnail);
    QCOMPARE(*thumbnail, *imaging::brightness(m_working, 12));
}

void TestForm8::failedEffectChangesNothing()
{
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);
    const QImage shown = w->image();

    m_recorder.failures = 1;
    releaseAt(w, Adjustment::Brightness, 20);
    QCOMPARE(m_recorder.calls, QStringList{"brightness 20"});
    QCOMPARE(w->slider(Adjustment::Brightness)->value(), 20);
    QCOMPARE(w->appliedValue(Adjustment::Brightness), 0);
    QCOMPARE(w->image().cacheKey(), shown.cacheKey());
    QVERIFY(fake().shown.isEmpty());

    // The next release applies the whole difference again.
    QTest::mouseClick(w->slider(Adjustment::Brightness), Qt::LeftButton, {},
                      sliderOf(w, Adjustment::Brightness)->handleRect().center());
    QCOMPARE(m_recorder.calls, (QStringList{"brightness 20", "brightness 20"}));
    QCOMPARE(w->appliedValue(Adjustment::Brightness), 20);
    QCOMPARE(w->image(), *imaging::brightness(m_working, 20));
}

void TestForm8::releasesComposeOnTheShownImage()
{
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);

    // Each release works on what the earlier ones left, changing the shown pixels where
    // they lie (no new full-size image); a release applied to a stale image shows here.
    QList<const uchar *> buffers{w->image().constBits()};
    QImage expected = m_working;
    releaseAt(w, Adjustment::Red, 20);
    expected = *imaging::colourBalance(expected, 20, 0, 0);
    QCOMPARE(w->image(), expected);
    buffers << w->image().constBits();

    releaseAt(w, Adjustment::Contrast, 10);
    expected = *imaging::toneCurve(expected, {0, 64, 128, 192, 255}, {0, 54, 128, 202, 255});
    QCOMPARE(w->image(), expected);
    QVERIFY(w->image() != *imaging::toneCurve(m_working, {0, 64, 128, 192, 255}, {0, 54, 128, 202, 255}));
    buffers << w->image().constBits();

    releaseAt(w, Adjustment::Brightness, -10);
    expected = *imaging::brightness(expected, -10);
    QCOMPARE(w->image(), expected);
    buffers << w->image().constBits();

    releaseAt(w, Adjustment::Red, 5);
    expected = *imaging::colourBalance(expected, -15, 0, 0);
    QCOMPARE(w->image(), expected);
    buffers << w->image().constBits();

    for (const uchar *bits : std::as_const(buffers))
        QCOMPARE(bits, buffers[0]);
    // Each release ran its effect once on the shown picture and once on the photo.
    QCOMPARE(m_recorder.calls.size(), 8);

    // A copy of the shown image held elsewhere keeps its pixels; the release still applies.
    const QImage held = w->image();
    const QImage heldBefore = held.copy();
    releaseAt(w, Adjustment::Green, 30);
    expected = *imaging::colourBalance(expected, 0, 30, 0);
    QCOMPARE(w->image(), expected);
    QCOMPARE(held, heldBefore);
    QVERIFY(w->image().constBits() != held.constBits());
}

void TestForm8::pictureShownIsTheResultReduced()
{
    // A photo larger than the display: each release changes the shown picture at once,
    // by running its effect on the picture as the releases before left it; the photo is
    // changed when it is read, and its own reduction differs from the picture by rounding
    // at most.
    m_working = QImage(900, 700, QImage::Format_RGB32);
    for (int y = 0; y < m_working.height(); ++y)
        for (int x = 0; x < m_working.width(); ++x)
            m_working.setPixel(x, y, qRgb((x * 7 + y) % 200 + 20, (x + y * 3) % 180 + 40, (x * y) % 160 + 50));
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);
    imaging::ImageDisplay *display = w->display();
    const QSize size = display->pixmapSizeFor(m_working.size());
    QVERIFY(size.width() < m_working.width() && size.height() < m_working.height());

    QImage picture = imaging::scaleForDisplay(m_working, size);
    const auto check = [&] {
        const QImage shown = display->scaledPixmap().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(display->scaledPixmap().size(), size);
        QCOMPARE(shown, picture);
    };
    releaseAt(w, Adjustment::Red, 30);
    picture = *imaging::colourBalance(picture, 30, 0, 0);
    check();
    if (QTest::currentTestFailed())
        return;
    releaseAt(w, Adjustment::Contrast, 40);
    picture = *imaging::toneCurve(picture, {0, 64, 128, 192, 255}, {0, 24, 128, 232, 255});
    check();
    if (QTest::currentTestFailed())
        return;
    releaseAt(w, Adjustment::Brightness, -20);
    picture = *imaging::brightness(picture, -20);
    check();
    if (QTest::currentTestFailed())
        return;

    const QImage expected = *imaging::brightness(*imaging::toneCurve(*imaging::colourBalance(m_working, 30, 0, 0),
                                                                     {0, 64, 128, 192, 255}, {0, 24, 128, 232, 255}),
                                                 -20);
    QCOMPARE(w->image(), expected);
    const QImage reduced = imaging::scaleForDisplay(expected, size);
    qint64 total = 0;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            const QRgb a = reduced.pixel(x, y), b = picture.pixel(x, y);
            total += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
        }
    const double mean = double(total) / (3.0 * size.width() * size.height());
    QVERIFY2(mean <= 3, qPrintable(QString::number(mean)));

    // A new size of the display gets a new picture, made from the photo as changed.
    display->resize(display->width() / 2, display->height() / 2);
    display->repaint();
    QTRY_COMPARE(display->scaledPixmap().toImage().convertToFormat(QImage::Format_RGB32),
                 imaging::scaleForDisplay(expected, display->pixmapSizeFor(expected.size())));
}

void TestForm8::openingPicksThePhoto_data()
{
    QTest::addColumn<QString>("working"); // "photo", "garbage" or "none"
    QTest::addColumn<QString>("file"); // "photo", "missing" or "unset"
    QTest::addColumn<QString>("shown"); // "working", "source" or "none"

    QTest::newRow("working image first") << "photo"
                                         << "photo"
                                         << "working";
    QTest::newRow("unreadable working image, source photo") << "garbage"
                                                            << "photo"
                                                            << "source";
    QTest::newRow("no working image, source photo") << "none"
                                                    << "photo"
                                                    << "source";
    QTest::newRow("first use: nothing stored") << "none"
                                               << "unset"
                                               << "none";
    QTest::newRow("both unreadable") << "garbage"
                                     << "missing"
                                     << "none";
}

void TestForm8::openingPicksThePhoto()
{
    QFETCH(QString, working);
    QFETCH(QString, file);
    QFETCH(QString, shown);
    const QString title = QStringLiteral("photo.png");
    preparePhotos(title);
    if (working == QLatin1String("none")) {
        QVERIFY(QFile::remove(working_image_path(title)));
    } else if (working == QLatin1String("garbage")) {
        QFile f(working_image_path(title));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("not a picture at all");
    }
    if (file == QLatin1String("missing")) {
        QVERIFY(QFile::remove(m_sourcePath));
    } else if (file == QLatin1String("unset")) {
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), kNotSet));
        test::changeSession([](PhotoSession &session) { session.readStored(); });
    }
    const QByteArray workingBytes = fileBytes(working_image_path(title));

    ColourWindow *w = open();
    QVERIFY(w);
    QVERIFY(w->isVisible());

    if (shown == QLatin1String("none")) {
        QCOMPARE(fake().texts(), (QStringList{kLoadFailed, kShowFailed}));
        QVERIFY(fake().shown.at(0).beep && fake().shown.at(1).beep);
        QVERIFY(!w->display()->hasImage());
        QVERIFY(w->photoPath().isEmpty());

        // Releases on an empty display change nothing; saving fails.
        fake().clear();
        releaseAt(w, Adjustment::Brightness, 10);
        QCOMPARE(w->appliedValue(Adjustment::Brightness), 0);
        QVERIFY(!w->display()->hasImage());
        QVERIFY(fake().shown.isEmpty());
        QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
        finishBackgroundWork();
        QCOMPARE(fake().texts(), QStringList{kSaveFailed});
        QVERIFY(Navigator::instance().isLoaded(Role::Colour));
        QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
        QCOMPARE(fileBytes(working_image_path(title)), workingBytes);
    } else {
        QVERIFY(fake().shown.isEmpty());
        QCOMPARE(w->image(), shown == QLatin1String("working") ? m_working : m_source);
        QCOMPARE(w->photoPath(), shown == QLatin1String("working") ? working_image_path(title) : m_sourcePath);
    }
}

void TestForm8::redoResetsAndReloads_data()
{
    QTest::addColumn<bool>("fromWorkingImage");
    QTest::newRow("working image") << true;
    QTest::newRow("source photo, working image unreadable") << false;
}

void TestForm8::redoResetsAndReloads()
{
    QFETCH(bool, fromWorkingImage);
    const QString title = QStringLiteral("photo.png");
    preparePhotos(title);
    if (!fromWorkingImage)
        QVERIFY(QFile::remove(working_image_path(title)));
    ColourWindow *w = open();
    QVERIFY(w);
    const QString startPath = w->photoPath();
    QCOMPARE(startPath, fromWorkingImage ? working_image_path(title) : m_sourcePath);

    releaseAt(w, Adjustment::Red, 20);
    releaseAt(w, Adjustment::Contrast, -10);
    w->slider(Adjustment::Blue)->setValue(15); // moved but not applied
    const QStringList callsBefore = m_recorder.calls;

    // The photo is read again: a change on disk shows.
    const QImage changed = makePhoto(40);
    QVERIFY(imaging::saveImage(changed, startPath, 100).ok());

    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);

    finishBackgroundWork();
    QCOMPARE(m_recorder.calls, callsBefore);
    for (Adjustment a :
         {Adjustment::Brightness, Adjustment::Red, Adjustment::Green, Adjustment::Blue, Adjustment::Contrast}) {
        QCOMPARE(w->slider(a)->value(), 0);
        QCOMPARE(w->appliedValue(a), 0);
    }
    QCOMPARE(w->photoPath(), startPath);
    QCOMPARE(w->image(), changed);
    QVERIFY(fake().shown.isEmpty());

    // Applied values start again from 0.
    releaseAt(w, Adjustment::Red, 0);
    QCOMPARE(m_recorder.calls.last(), QStringLiteral("colourBalance 0 0 0"));
    QCOMPARE(w->image(), changed);
}

void TestForm8::openingReadsOffTheGuiThread()
{
    preparePhotos(QStringLiteral("photo.png"));
    test::LatchLoader latch;
    Navigator::instance().registerWindow(Role::Colour, [&](const OpenArgs &args) {
        return new ColourWindow(args, m_recorder.effects(), latch.loader());
    });
    auto *w = qobject_cast<ColourWindow *>(Navigator::instance().open(Role::Colour));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The read waits at the latch while the event loop runs: a timer fires, the window
    // shows nothing yet and its buttons and sliders do nothing.
    bool fired = false;
    QTimer::singleShot(10, this, [&] { fired = true; });
    QTRY_VERIFY(fired);
    QVERIFY(w->isBusy());
    QVERIFY(!w->display()->hasImage());
    releaseAt(w, Adjustment::Brightness, 10);
    QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
    QVERIFY(m_recorder.calls.isEmpty());
    QCOMPARE(w->appliedValue(Adjustment::Brightness), 0);
    QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
    QCOMPARE(latch.paths().size(), 1);

    latch.open();
    finishBackgroundWork();
    QVERIFY(latch.allOffThisThread());
    QCOMPARE(latch.paths(), QStringList{working_image_path(QStringLiteral("photo.png"))});
    QVERIFY(!w->isBusy());
    QVERIFY(w->display()->hasImage());
    QCOMPARE(w->image(), m_working);
    QVERIFY(fake().shown.isEmpty());
}

void TestForm8::closingWhileReadingIsSafe()
{
    preparePhotos(QStringLiteral("photo.png"));
    test::LatchLoader latch;
    Navigator::instance().registerWindow(Role::Colour, [&](const OpenArgs &args) {
        return new ColourWindow(args, m_recorder.effects(), latch.loader());
    });
    QPointer<ColourWindow> w = qobject_cast<ColourWindow *>(Navigator::instance().open(Role::Colour));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The window goes at once; the read ends by itself and shows nothing anywhere.
    QVERIFY(w->close());
    QVERIFY(!Navigator::instance().isLoaded(Role::Colour));
    QTRY_VERIFY(w.isNull());
    latch.open();
    finishBackgroundWork();
    QVERIFY(fake().shown.isEmpty());
    QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestForm8::closingWhileSavingWaitsForTheSave()
{
    const QString title = QStringLiteral("photo.png");
    preparePhotos(title);
    // The brightness effect waits at a gate when it runs off the GUI thread: on the photo,
    // as "保存・終了" runs it.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool isOpen = false;
        bool reached = false;
    };
    auto gate = std::make_shared<Gate>();
    QThread *gui = QThread::currentThread();
    colour::Effects effects = m_recorder.effects();
    effects.brightness = [gate, gui, brightness = effects.brightness](QImage &image, int change) {
        if (QThread::currentThread() != gui) {
            std::unique_lock lock(gate->mutex);
            gate->reached = true;
            gate->opened.wait(lock, [&] { return gate->isOpen; });
        }
        return brightness(image, change);
    };
    const auto openGate = [gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->isOpen = true;
        }
        gate->opened.notify_all();
    };
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Colour, [&](const OpenArgs &args) { return new ColourWindow(args, effects); });
    QPointer<ColourWindow> w = open();
    QVERIFY(w);
    releaseAt(w, Adjustment::Brightness, 10);

    QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    const bool reached = QTest::qWaitFor([&] {
        std::lock_guard lock(gate->mutex);
        return gate->reached;
    });
    if (!reached)
        openGate();
    QVERIFY(reached);
    QVERIFY(w->isBusy());
    // Neither the close box nor "キャンセル" takes the window away from its save.
    QVERIFY(!w->close());
    QTest::mouseClick(button(w, "Command3"), Qt::LeftButton);
    QVERIFY(nav.isLoaded(Role::Colour));
    QVERIFY(!nav.isLoaded(Role::Wizard));

    openGate();
    finishBackgroundWork();
    QTRY_VERIFY(w.isNull());
    QVERIFY(nav.isLoaded(Role::Wizard));
    QVERIFY(fake().shown.isEmpty());
    auto written = imaging::loadImage(working_image_path(title));
    QVERIFY(written.ok());
    QCOMPARE(*written, *imaging::brightness(m_working, 10));
}

void TestForm8::saveWritesWorkingImageAndOpensWizard()
{
    const QString title = QStringLiteral("photo.jpg");
    preparePhotos(title);
    const QString path = working_image_path(title);
    const QByteArray before = fileBytes(path);
    QByteArray atWaitNotice;
    Navigator::instance().registerWindow(Role::Wait, [&] {
        atWaitNotice = fileBytes(path);
        return new Stub(Role::Wait);
    });
    ColourWindow *w = open();
    QVERIFY(w);
    QPointer<ColourWindow> guard(w);
    releaseAt(w, Adjustment::Red, 20);
    releaseAt(w, Adjustment::Contrast, 10);
    const QImage adjusted = w->image();

    QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);

    finishBackgroundWork();

    QVERIFY(fake().shown.isEmpty());
    QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::BackFromColour);
    QVERIFY(!Navigator::instance().isLoaded(Role::Colour));
    QVERIFY(Navigator::instance().isLoaded(Role::Wizard));
    QTRY_VERIFY(guard.isNull());
    // The wait notice was up before anything was written.
    QCOMPARE(atWaitNotice, before);

    // The file is the adjusted image as written at quality 100.
    QTemporaryDir scratch;
    const QString q100 = scratch.filePath(QStringLiteral("q100.jpg"));
    const QString q75 = scratch.filePath(QStringLiteral("q75.jpg"));
    QVERIFY(imaging::saveImage(adjusted, q100, 100).ok());
    QVERIFY(imaging::saveImage(adjusted, q75, 75).ok());
    const QByteArray written = fileBytes(path);
    QVERIFY(written != before);
    QCOMPARE(written, fileBytes(q100));
    QVERIFY(written != fileBytes(q75));
}

void TestForm8::saveFailureKeepsTheWindow_data()
{
    QTest::addColumn<bool>("folderBecomesFile");
    QTest::newRow("working folder removed") << false;
    QTest::newRow("working folder replaced by a file") << true;
}

void TestForm8::saveFailureKeepsTheWindow()
{
    QFETCH(bool, folderBecomesFile);
    preparePhotos(QStringLiteral("photo.png"));
    ColourWindow *w = open();
    QVERIFY(w);
    releaseAt(w, Adjustment::Blue, 25);
    const QImage adjusted = w->image();

    QVERIFY(QDir(workingFolder()).removeRecursively());
    if (folderBecomesFile) {
        QFile f(workingFolder());
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    finishBackgroundWork();

    QCOMPARE(fake().texts(), QStringList{kSaveFailed});
    QVERIFY(fake().shown.at(0).beep);
    QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::BackFromColour);
    QCOMPARE(Navigator::instance().window(Role::Colour), w);
    QVERIFY(w->isVisible());
    QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
    QCOMPARE(w->slider(Adjustment::Blue)->value(), 25);
    QCOMPARE(w->appliedValue(Adjustment::Blue), 25);
    QCOMPARE(w->image(), adjusted);
    QCOMPARE(QFileInfo(workingFolder()).isFile(), folderBecomesFile);

    // Still usable: the next release builds on the kept adjustment.
    releaseAt(w, Adjustment::Blue, 30);
    QCOMPARE(m_recorder.calls.last(), QStringLiteral("colourBalance 0 0 5"));
}

void TestForm8::leavingWithoutSaving_data()
{
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("キャンセル") << false;
    QTest::newRow("close box") << true;
}

void TestForm8::leavingWithoutSaving()
{
    QFETCH(bool, closeBox);
    const QString title = QStringLiteral("photo.jpg");
    preparePhotos(title);
    const QByteArray before = fileBytes(working_image_path(title));
    bool quit = false;
    Navigator::instance().setQuitHandler([&] { quit = true; });
    ColourWindow *w = open();
    QVERIFY(w);
    releaseAt(w, Adjustment::Brightness, 30);

    if (closeBox)
        QVERIFY(w->close());
    else
        QTest::mouseClick(button(w, "Command3"), Qt::LeftButton);

    QVERIFY(!Navigator::instance().isLoaded(Role::Colour));
    QCOMPARE(fileBytes(working_image_path(title)), before);
    QVERIFY(fake().shown.isEmpty());
    if (closeBox) {
        // Nothing is opened: no window is left and the application ends.
        QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::ToColour);
        QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
        QTRY_VERIFY(quit);
    } else {
        QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::BackFromColour);
        QVERIFY(Navigator::instance().isLoaded(Role::Wizard));
        // The quit check runs once the handler has returned.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!quit);
    }
}

QTEST_MAIN(TestForm8)
#include "test_form8.moc"
