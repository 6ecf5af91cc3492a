// Free-size printing: the entry window's flow and the trimming window's photo, ratios,
// cut and sheet, printed into PDF files and measured.
#include "print/freesizewindow.h"
#include "print/trimmingwindow.h"

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "imaging/display.h"
#include "print/print.h"

#include "fakeplatform.h"
#include "latchloader.h"
#include "pdfsheet.h"
#include "stubwindow.h"
#include "testenvironment.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

using namespace pictra;
using namespace pictra::test;

namespace {

// Serves as both the album title in the settings and the file name under Pictures, so the working
// image and the source photo belong to the same album entry.
const QString kTitle = QStringLiteral("photo.jpg");
// The two colours differ so that a single pixel of the shown photo tells whether the working image
// or the source photo was loaded.
const QRgb kWorkingColour = qRgb(200, 170, 240);
const QRgb kSourceColour = qRgb(240, 200, 150);

// Gives each test its own home folder, faked platform and registered windows. The settings name a
// photo, but no photo file is written here: a test that needs one saves it before opening the
// trimming window, and a test that saves none gets the failed read.
struct Fixture
{
    TestEnvironment env;
    FakePlatformGuard fake;

    Fixture()
    {
        registerShellStubs();
        print::registerWindows();
        QDir().mkpath(workingFolder());
        QDir().mkpath(env.home() + QStringLiteral("/Pictures"));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), kTitle));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), sourcePath()));
    }
    QString sourcePath() const { return env.home() + QStringLiteral("/Pictures/") + kTitle; }
    QString workingPath() const { return working_image_path(kTitle); }
    QString pdf(const QString &name) const { return env.home() + u'/' + name; }

    // The trimming window as the entry window leaves it for heightMm x widthMm.
    print::TrimmingWindow *openTrimming(const QString &heightMm, const QString &widthMm)
    {
        // The ratio is height over width, so 45 x 35 gives 1.2857. The session has to be filled
        // before the window is opened, because the window takes its sizes from there.
        test::changeSession([&](PhotoSession &session) {
            session.freeSize = {heightMm, widthMm, heightMm.toDouble() / widthMm.toDouble()};
        });
        // A failed cast yields null, which is why most callers check the result before using it.
        auto *w = qobject_cast<print::TrimmingWindow *>(Navigator::instance().open(Role::Trimming));
        // The photo is read on a worker.
        finishBackgroundWork();
        return w;
    }
};

// The lookup needs both the object name and the type to match and gives null otherwise. Tests that
// only need geometry or visibility ask for QWidget, which fits whatever control carries the name.
template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// A file that cannot be opened reads as empty, so a missing file and an empty one compare equal.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void click(QWidget *w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Sends a mouse event the way the window system does, with the buttons held.
void mouse(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
{
    // For a move, button is NoButton and held carries the pressed one. For a release, held no
    // longer includes the button. sendEvent delivers before it returns, so callers can check the
    // outcome on the next line.
    QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// The move in the middle makes the selection go through an intermediate state, as a real drag
// does, instead of jumping from press to end point.
void drag(QWidget *w, QPoint from, QPoint to)
{
    mouse(w, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    mouse(w, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    mouse(w, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Every pixel different: a cut shows exactly which rectangle it came from.
QImage patterned(int width, int height)
{
    // Red and green hold the low eight bits of x and y, and blue holds the higher bits, x in the
    // upper half and y in the lower. Pixel (300, 1100) becomes red 44, green 76, blue 20. Colours
    // stay unique up to 4096 pixels a side; a larger photo would repeat them.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x & 0xff, y & 0xff, ((x >> 8) << 4) | (y >> 8)));
    return image;
}

// Turns n + 1 edges into n cells per direction, row by row, each cell given as left, top, right,
// bottom. Rows {100, 550, 1000} with columns {100, 450} give two copies: (100, 100)-(450, 550) and
// (100, 550)-(450, 1000). A list with fewer than two edges gives no copies.
QList<ExpectedCopy> copiesOf(const QList<int> &rowEdges, const QList<int> &columnEdges, QRgb colour)
{
    QList<ExpectedCopy> copies;
    for (int r = 0; r + 1 < rowEdges.size(); ++r)
        for (int c = 0; c + 1 < columnEdges.size(); ++c)
            copies.append({{columnEdges[c], rowEdges[r], columnEdges[c + 1], rowEdges[r + 1]}, colour});
    return copies;
}

// Checks the document first and the drawn sheet second: one A4 page to within half a point, the
// job title, then the rasterised copies. A failed check marks the test as failed and leaves this
// helper, but the calling test runs on.
void verifyPage(const QString &pdf, const QList<ExpectedCopy> &copies)
{
    QString error;
    const PdfInfo info = pdfInfo(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(info.pages, 1);
    QVERIFY(std::abs(info.widthPt - kA4WidthPt) < 0.5 && std::abs(info.heightPt - kA4HeightPt) < 0.5);
    // The dash in the title is the full-width hyphen-minus, not the usual long vowel mark. The
    // comparison is exact, so retyping the word in its common spelling makes this fail.
    QCOMPARE(info.title, QStringLiteral("イメ－ジ印刷中"));
    const QImage page = rasterise(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString problem = sheetProblem(page, copies);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

} // namespace

// Qt Test runs the private slots in the order declared and pairs a slot with its table through the
// _data suffix, so renaming one means renaming the other. The tests share nothing through members:
// each builds its own Fixture, and can therefore run alone.
class TestFreeSize : public QObject
{
    Q_OBJECT

private slots:
    void entryOpeningClosesMainAndResetsTheValues();
    void entryRefusesWithMessageWithoutBeep();
    void bothUnitsAtTheirDesignSize();
    void ratioPanelStaysInItsFrame();
    void entryAcceptedOpensTrimming();
    void entryClosedShowsMain();
    void targetRatioText_data();
    void targetRatioText();
    void trimmingShowsTheWorkingImage_data();
    void trimmingShowsTheWorkingImage();
    void trimmingTakesThePhotoFromTheSession();
    void trimmingReadsOffTheGuiThread();
    void closingTrimmingWhileReadingIsSafe();
    void selectionKeepsTheEnteredRatio_data();
    void selectionKeepsTheEnteredRatio();
    void printCutsFromTheShownPhoto_data();
    void printCutsFromTheShownPhoto();
    void freeSizeSheet_data();
    void freeSizeSheet();
    void sheetThatWouldBeBlankIsRefused_data();
    void sheetThatWouldBeBlankIsRefused();
    void cancelledPrintBringsTheButtonsBack();
    void trimmingClosedShowsMain();
};

// Starts from values left by an earlier visit, since a session that was already at zero could not
// show that opening the entry window resets it.
void TestFreeSize::entryOpeningClosesMainAndResetsTheValues()
{
    Fixture f;
    auto &nav = Navigator::instance();
    nav.open(Role::Main);
    test::changeSession([](PhotoSession &session) {
        session.freeSize = {QStringLiteral("45"), QStringLiteral("35"), 1.3};
    });
    auto *w = nav.open(Role::FreeSizeEntry);
    QVERIFY(w && w->isVisible());
    QVERIFY(!nav.isLoaded(Role::Main));
    QCOMPARE(Navigator::instance().session().freeSize.heightMm, QStringLiteral("0"));
    QCOMPARE(Navigator::instance().session().freeSize.widthMm, QStringLiteral("0"));
    QCOMPARE(Navigator::instance().session().freeSize.ratio, 0.0);

    // Every change stores the box's whole text.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *height = child<QLineEdit>(w, "Text1");
    QTest::keyClicks(height, QStringLiteral("45"));
    // The value is stored while typing, without waiting for the button or for the box to lose
    // focus.
    QCOMPARE(Navigator::instance().session().freeSize.heightMm, QStringLiteral("45"));
    child<QLineEdit>(w, "Text2")->setText(QStringLiteral("３５．５")); // as an input method commits it
    // Full-width digits reach the session exactly as typed; at this stage they are not turned into
    // plain digits.
    QCOMPARE(Navigator::instance().session().freeSize.widthMm, QStringLiteral("３５．５"));
    height->clear();
    // Qt treats a null and an empty string as equal, so this asks for empty text. Clearing the box
    // does not bring back the "0" set on opening.
    QCOMPARE(Navigator::instance().session().freeSize.heightMm, QString());
}

void TestFreeSize::bothUnitsAtTheirDesignSize()
{
    Fixture f;
    auto *w = Navigator::instance().open(Role::FreeSizeEntry);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Grabbing renders the window once, so a font that changed during painting would be caught by
    // the size check below.
    w->grab();
    for (const char *name : {"Label3", "Label4"}) {
        auto *unit = child<QLabel>(w, name);
        QCOMPARE(unit->text(), QStringLiteral("ミリ"));
        QCOMPARE(unit->font().pointSizeF(), 18.0);
    }
}

// The ratio, the hint and the target ratio lie inside the rounded frame around them (the
// heading above sits on its top edge).
void TestFreeSize::ratioPanelStaysInItsFrame()
{
    Fixture f;
    // No photo is saved, so the read fails and its message lands in the fake. That does not matter
    // here, where only the layout is measured.
    auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // geometry() is relative to the parent widget, so the containment test below holds only while
    // the frame and the controls share one parent.
    const QRect frame = child<QWidget>(w, "Shape1")->geometry();
    for (const char *name : {"Text4", "Label1", "Label2", "Shape2", "Shape3"}) {
        const QRect control = child<QWidget>(w, name)->geometry();
        QVERIFY2(frame.contains(control), name);
    }
}

// A refusal must leave everything as it was: the entry window open, the typed text in place, no
// other window and no ratio in the session.
void TestFreeSize::entryRefusesWithMessageWithoutBeep()
{
    Fixture f;
    auto &nav = Navigator::instance();
    auto *w = nav.open(Role::FreeSizeEntry);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *next = child<QPushButton>(w, "Command1");

    // Nothing typed: both values are 0.
    click(next);
    // With both values at 0 there is one message, for the height; the width is not reported as
    // well. The flag is false for these refusals, while the failed photo read in
    // trimmingShowsTheWorkingImage expects true.
    QList<FakePlatform::Shown> expected = {{false, QStringLiteral("タテの長さを記入してください")}};
    QCOMPARE(f.fake->shown, expected);

    // The full-width 4 has to be read as a number: the answer is "too small", not the "please
    // enter" message given for 0. The width is valid, so only the height can be at fault.
    child<QLineEdit>(w, "Text1")->setText(QStringLiteral("４"));
    child<QLineEdit>(w, "Text2")->setText(QStringLiteral("35"));
    click(next);
    // The fake keeps the messages it has recorded, so the expected list grows with each click
    // instead of being replaced.
    expected.append({false, QStringLiteral("タテ、小さすぎます")});
    QCOMPARE(f.fake->shown, expected);

    // The window stays with what was typed; nothing else opened.
    QVERIFY(nav.isLoaded(Role::FreeSizeEntry));
    QCOMPARE(child<QLineEdit>(w, "Text1")->text(), QStringLiteral("４"));
    QVERIFY(!nav.isLoaded(Role::Trimming));
    QVERIFY(!nav.isLoaded(Role::Main));
    QCOMPARE(Navigator::instance().session().freeSize.ratio, 0.0);
}

// Follows one click through the whole chain: the values are parsed, the ratio is stored, the entry
// window goes, and the trimming window ends up as the only one of the three still loaded.
void TestFreeSize::entryAcceptedOpensTrimming()
{
    Fixture f;
    QVERIFY(flatPhoto(kWorkingColour, 900, 1200).save(f.workingPath(), "PNG"));
    auto &nav = Navigator::instance();
    auto *w = nav.open(Role::FreeSizeEntry);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    child<QLineEdit>(w, "Text1")->setText(QStringLiteral("４５"));
    // Full-width digits with blanks around them must still count as 35, or the ratio checked below
    // would not be 45 / 35.
    child<QLineEdit>(w, "Text2")->setText(QStringLiteral(" ３５ "));
    // Counted after the entry window is open, so the comparison below covers only the stub windows
    // made by the click.
    const int created = StubWindow::created;
    click(child<QPushButton>(w, "Command1"));

    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(!nav.isLoaded(Role::FreeSizeEntry));
    QCOMPARE(Navigator::instance().session().freeSize.ratio, 45.0 / 35.0);
    auto *trimming = nav.window(Role::Trimming);
    QVERIFY(trimming && trimming->isVisible());
    // Reading through the property system works for whichever widget type shows the text. 45 / 35
    // is 1.2857, shown rounded as 1.29.
    QCOMPARE(child<QWidget>(trimming, "Label2")->property("text").toString(), QStringLiteral("1.29"));
    // The entry window's closing showed the main window; the trimming window closed it.
    QCOMPARE(StubWindow::created, created + 1);
    QVERIFY(!nav.isLoaded(Role::Main));
}

// Closing without accepting leads back to the main window and must not open the trimming window on
// the way.
void TestFreeSize::entryClosedShowsMain()
{
    Fixture f;
    auto &nav = Navigator::instance();
    auto *w = nav.open(Role::FreeSizeEntry);
    QVERIFY(w);
    w->close();
    QVERIFY(!nav.isLoaded(Role::FreeSizeEntry));
    QVERIFY(nav.isLoaded(Role::Main));
    QVERIFY(nav.window(Role::Main)->isVisible());
    QVERIFY(!nav.isLoaded(Role::Trimming));
}

// The text has at most two decimals and no trailing zeros: 250 / 180 = 1.3889 becomes 1.39, 35 /
// 25 stays 1.4 and 40 / 20 is plain 2.
void TestFreeSize::targetRatioText_data()
{
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("text");
    QTest::newRow("35 x 25") << "35"
                             << "25"
                             << "1.4";
    QTest::newRow("45 x 35") << "45"
                             << "35"
                             << "1.29";
    QTest::newRow("40 x 20") << "40"
                             << "20"
                             << "2";
    QTest::newRow("250 x 180") << "250"
                               << "180"
                               << "1.39";
}

void TestFreeSize::targetRatioText()
{
    QFETCH(QString, height);
    QFETCH(QString, width);
    QFETCH(QString, text);
    Fixture f;
    auto *w = f.openTrimming(height, width);
    QVERIFY(w);
    QCOMPARE(child<QWidget>(w, "Label2")->property("text").toString(), text);
}

void TestFreeSize::trimmingShowsTheWorkingImage_data()
{
    QTest::addColumn<bool>("working");
    QTest::addColumn<bool>("source");
    QTest::addColumn<QRgb>("shown"); // 0: nothing shown
    QTest::newRow("working image") << true << true << kWorkingColour;
    QTest::newRow("working image missing: source") << false << true << kSourceColour;
    // qRgb always sets full alpha, so 0 can never equal one of the photo colours and can stand for
    // "nothing shown".
    QTest::newRow("neither") << false << false << QRgb(0);
}

void TestFreeSize::trimmingShowsTheWorkingImage()
{
    QFETCH(bool, working);
    QFETCH(bool, source);
    QFETCH(QRgb, shown);
    Fixture f;
    if (working)
        QVERIFY(flatPhoto(kWorkingColour, 900, 1200).save(f.workingPath(), "PNG"));
    // The format is named because the path ends in .jpg. Stored as JPEG, the colour could shift
    // and the exact pixel comparison would no longer hold.
    if (source)
        QVERIFY(flatPhoto(kSourceColour, 900, 1200).save(f.sourcePath(), "PNG"));
    auto &nav = Navigator::instance();
    nav.open(Role::Main);
    // Main window and wait notice are both brought up first; otherwise finding them gone later
    // would prove nothing.
    nav.showWait();
    QVERIFY(nav.isLoaded(Role::Wait));

    auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
    QVERIFY(w);
    QVERIFY(!nav.isLoaded(Role::Main));
    QVERIFY(!nav.isLoaded(Role::Wait));
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        QCOMPARE(w->pos(), screen->availableGeometry().topLeft());
    auto *d = w->display();
    QVERIFY(d->rectSelection());
    // With neither file readable, one message is expected and the display stays empty. The pixel
    // and selection checks need an image, so this row ends here.
    if (!shown) {
        const QList<FakePlatform::Shown> expected = {{true, QStringLiteral("画像ファイルの読込に失敗しました。")}};
        QCOMPARE(f.fake->shown, expected);
        QVERIFY(!d->hasImage());
        return;
    }
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(d->hasImage());
    // The middle of the 900 x 1200 photo; its colour says which of the two files was used.
    QCOMPARE(d->image().pixel(450, 600), shown);
    // The stored selection held to 45 / 35 until the user drags.
    QCOMPARE(QRect(QPoint(d->rectLeft(), d->rectTop()), QPoint(d->rectRight(), d->rectBottom())),
             QRect(QPoint(100, 150), QPoint(800, 1050)));
}

// Store and session name different photos, each in its own colour, so the shown pixel reveals
// which title the window followed.
void TestFreeSize::trimmingTakesThePhotoFromTheSession()
{
    Fixture f;
    // The store still names another photo; the session's is the current one.
    const QString stale = QStringLiteral("stale.jpg");
    QVERIFY(flatPhoto(kSourceColour, 900, 1200).save(working_image_path(stale), "PNG"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), stale));
    test::changeSession([](PhotoSession &session) { session.title = kTitle; });
    QVERIFY(flatPhoto(kWorkingColour, 900, 1200).save(f.workingPath(), "PNG"));
    // Taken after the last deliberate write to the store, so a difference found at the end could
    // only come from opening the window.
    const QByteArray settings = fileBytes(f.env.settingsFile());

    auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
    QVERIFY(w);
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(w->display()->hasImage());
    QCOMPARE(w->display()->image().pixel(450, 600), kWorkingColour);
    QCOMPARE(fileBytes(f.env.settingsFile()), settings);
}

void TestFreeSize::trimmingReadsOffTheGuiThread()
{
    Fixture f;
    // The working image cannot be read: the source photo stands in.
    QVERIFY(flatPhoto(kSourceColour, 900, 1200).save(f.sourcePath(), "PNG"));
    // The loader passed to the window holds its reads until the latch is opened, which lets the
    // test look at the window in the middle of loading.
    LatchLoader latch;
    auto &nav = Navigator::instance();
    // Replaces the factory registered by the fixture. The lambda refers to the local latch, so the
    // window must be opened while the latch is alive.
    nav.registerWindow(Role::Trimming,
                       [&](const OpenArgs &args) { return new print::TrimmingWindow(args, latch.loader()); });
    nav.open(Role::Main);
    nav.showWait();
    test::changeSession([](PhotoSession &session) {
        session.freeSize = {QStringLiteral("45"), QStringLiteral("35"), 45.0 / 35.0};
    });
    // openTrimming is not used here: it ends by finishing the background work, and the window has
    // to be examined before that.
    auto *w = qobject_cast<print::TrimmingWindow *>(nav.open(Role::Trimming));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The read waits at the latch while the event loop runs; the wait notice stays up and
    // "印刷" does nothing.
    bool fired = false;
    QTimer::singleShot(10, this, [&] { fired = true; });
    // The timer can only fire if events are still being handled, so this fails if the read blocks
    // the GUI thread.
    QTRY_VERIFY(fired);
    QVERIFY(w->isLoading());
    QVERIFY(nav.isLoaded(Role::Wait));
    QVERIFY(!w->display()->hasImage());
    click(child<QPushButton>(w, "Command1"));
    click(child<QPushButton>(w, "previewSheet"));
    QVERIFY(f.fake->shown.isEmpty());

    latch.open();
    finishBackgroundWork();
    QVERIFY(latch.allOffThisThread());
    // The order matters as well as the names: the working image is tried first, and the source
    // photo only after that has failed.
    QCOMPARE(latch.paths(), (QStringList{f.workingPath(), f.sourcePath()}));
    QVERIFY(!w->isLoading());
    QVERIFY(!nav.isLoaded(Role::Wait));
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(w->display()->hasImage());
    QCOMPARE(w->display()->image().pixel(450, 600), kSourceColour);
    // The stored selection (100, 100)-(800, 1100) is 700 wide and 1000 high. At 45 / 35 a width of
    // 700 allows a height of 900, and centring moves the top down by 50, giving 150 to 1050. The
    // QRect merely carries the four edges for the comparison.
    QCOMPARE(QRect(QPoint(w->display()->rectLeft(), w->display()->rectTop()),
                   QPoint(w->display()->rectRight(), w->display()->rectBottom())),
             QRect(QPoint(100, 150), QPoint(800, 1050)));
}

void TestFreeSize::closingTrimmingWhileReadingIsSafe()
{
    Fixture f;
    // Neither the working image nor the source photo can be read: a read that ran on would
    // try the source and report the failure.
    LatchLoader latch;
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Trimming,
                       [&](const OpenArgs &args) { return new print::TrimmingWindow(args, latch.loader()); });
    nav.showWait();
    // A QPointer turns null when its object is deleted, which lets the test see the window go
    // without touching freed memory.
    QPointer<print::TrimmingWindow> w = qobject_cast<print::TrimmingWindow *>(nav.open(Role::Trimming));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The window goes at once, back to the main window, and takes the wait notice with it.
    QVERIFY(w->close());
    QVERIFY(!nav.isLoaded(Role::Trimming));
    QVERIFY(nav.isLoaded(Role::Main));
    QVERIFY(!nav.isLoaded(Role::Wait));
    // Deletion comes through the event loop after close(), hence the retry. The latch is opened
    // only afterwards, so the read ends when there is no window left to receive it.
    QTRY_VERIFY(w.isNull());
    latch.open();
    finishBackgroundWork();
    QVERIFY(f.fake->shown.isEmpty());
    // The failed read after the close is not followed by the source photo's.
    QCOMPARE(latch.paths(), QStringList{f.workingPath()});
}

// The side that is longer in proportion leads and the other is derived from it. A 200 x 300 drag
// has ratio 1.5, above 45 / 35 = 1.2857, so the height of 300 stays and the width becomes 300 /
// 1.2857 = 233.
void TestFreeSize::selectionKeepsTheEnteredRatio_data()
{
    QTest::addColumn<QString>("heightMm");
    QTest::addColumn<QString>("widthMm");
    QTest::addColumn<QPoint>("from"); // display pixels; one is two photo pixels
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QRect>("selection"); // photo pixels, as released
    // A drag 200 x 300 photo pixels at 45 : 35: the height leads and ends at the pointer.
    QTest::newRow("45 x 35, down and right")
        << "45"
        << "35" << QPoint(20, 30) << QPoint(120, 180) << QRect(QPoint(40, 60), QSize(233, 300));
    // The pressed corner stays fixed at (240, 360) in photo pixels and the rectangle grows away
    // from it, so the left edge is 240 - 233 = 7.
    QTest::newRow("45 x 35, up and left")
        << "45"
        << "35" << QPoint(120, 180) << QPoint(20, 30) << QRect(QPoint(240 - 233, 60), QSize(233, 300));
    // 250 : 180 dragged along the ratio: it ends at the pointer, not past it.
    QTest::newRow("250 x 180, along the ratio")
        << "250"
        << "180" << QPoint(10, 10) << QPoint(105, 142) << QRect(QPoint(20, 20), QSize(190, 264));
    // Straight across: the width leads and the height follows.
    QTest::newRow("35 x 25, across") << "35"
                                     << "25" << QPoint(20, 30) << QPoint(150, 30)
                                     << QRect(QPoint(40, 60), QSize(260, 364));
    // Past the photo's lower edge (626 high): held within it.
    QTest::newRow("50 x 50, beyond the bottom")
        << "50"
        << "50" << QPoint(10, 200) << QPoint(250, 312) << QRect(QPoint(20, 400), QSize(226, 226));
    // The drag covers 380 x 100 photo pixels, flatter than 30 / 40 = 0.75, so the width leads and
    // the height becomes 380 x 0.75 = 285.
    QTest::newRow("30 x 40, wide") << "30"
                                   << "40" << QPoint(10, 10) << QPoint(200, 60)
                                   << QRect(QPoint(20, 20), QSize(380, 285));
}

// The rectangle is held to the entered height-to-width ratio while it is dragged, to the
// nearest whole pixel, so the live ratio shows the target within a hundredth.
void TestFreeSize::selectionKeepsTheEnteredRatio()
{
    QFETCH(QString, heightMm);
    QFETCH(QString, widthMm);
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QRect, selection);
    Fixture f;
    // Shown at exactly half size: one display pixel is two photo pixels.
    auto *w = f.openTrimming(heightMm, widthMm);
    QVERIFY(w);
    auto *d = w->display();
    // The expected rectangles depend on this size: a 530 x 626 photo fits it at exactly one half,
    // so no scaling remainder gets into the numbers.
    QCOMPARE(d->size(), QSize(265, 313));
    // The image can be set by hand because openTrimming has already finished the background read,
    // which therefore cannot replace it later.
    QVERIFY(d->setImage(flatPhoto(kWorkingColour, 530, 626)));
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *live = child<QLineEdit>(w, "Text4");
    const QString target = child<QLabel>(w, "Label2")->text();

    // While it is drawn.
    mouse(d, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    // Both texts are rounded to two decimals, so they may differ by one hundredth; the tiny excess
    // absorbs floating-point error. Halfway through the first row, 150 high needs a width of
    // 116.67, which becomes 117, and 150 / 117 shows as 1.28 against a target of 1.29.
    const auto nearTarget = [&] { return std::abs(live->text().toDouble() - target.toDouble()) <= 0.0100001; };
    mouse(d, QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    QVERIFY2(nearTarget(), qPrintable(live->text()));
    mouse(d, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    QVERIFY2(nearTarget(), qPrintable(live->text()));
    mouse(d, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    // rectRight and rectBottom lie one past the last selected pixel, while QRect's corner points
    // are inclusive, hence the - 1.
    QCOMPARE(QRect(QPoint(d->rectLeft(), d->rectTop()), QPoint(d->rectRight() - 1, d->rectBottom() - 1)), selection);
    QVERIFY2(nearTarget(), qPrintable(live->text()));

    // A click without a drag selects nothing: "0".
    drag(d, QPoint(60, 60), QPoint(60, 60));
    // A selection without width has no ratio to divide out, so the display must fall back to 0.
    QCOMPARE(live->text(), QStringLiteral("0"));

    // A move without a button reports the selection as it stands.
    d->setSelection(0, 0, 350, 450);
    mouse(d, QEvent::MouseMove, QPoint(200, 200), Qt::NoButton, Qt::NoButton);
    // 450 / 350 is 1.2857. In rows such as 50 x 50 the target is a different number, so this text
    // can only come from the selection itself.
    QCOMPARE(live->text(), QStringLiteral("1.29"));
}

// Both first cuts keep the width and shrink the height. 700 x 250 / 180 = 972, centred in 1000,
// starts at 100 + 14 = 114. In the 600 x 800 photo, clipping leaves 500 x 700; 500 x 250 / 180 =
// 694, centred in 700, starts at 103.
void TestFreeSize::printCutsFromTheShownPhoto_data()
{
    QTest::addColumn<QSize>("photo");
    QTest::addColumn<QRect>("firstCut"); // from the stored selection
    QTest::addColumn<QRect>("secondCut"); // from the selection (0, 0)-(300, 400)
    // The stored (100, 100)-(800, 1100) held to 250 / 180, centred.
    QTest::newRow("stored selection") << QSize(900, 1200) << QRect(100, 114, 700, 972) << QRect(0, 0, 300, 400);
    // Clipped to the photo first.
    QTest::newRow("photo smaller than the selection")
        << QSize(600, 800) << QRect(100, 103, 500, 694) << QRect(0, 0, 300, 400);
}

void TestFreeSize::printCutsFromTheShownPhoto()
{
    QFETCH(QSize, photo);
    QFETCH(QRect, firstCut);
    QFETCH(QRect, secondCut);
    Fixture f;
    const QImage image = patterned(photo.width(), photo.height());
    QVERIFY(image.save(f.workingPath(), "PNG"));
    // One copy, large enough that the cut is embedded at its own pixels.
    auto *w = f.openTrimming(QStringLiteral("250"), QStringLiteral("180"));
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The printer answer below captures this variable by reference, so assigning a new path later
    // sends the second print to its own file.
    QString pdf = f.pdf(QStringLiteral("first.pdf"));
    f.fake->printerAnswer = [&](QPrinter &printer) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    };

    QString error;
    click(child<QPushButton>(w, "Command1"));
    QVERIFY(f.fake->shown.isEmpty());
    auto images = extractImages(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(images.size(), 1);
    // An exact comparison: a cut moved by one pixel, or scaled before being embedded, would not
    // match the pattern.
    QCOMPARE(images.front(), image.copy(firstCut));

    // Each print cuts afresh from the shown photo, which stays whole.
    w->display()->setSelection(secondCut.left(), secondCut.top(), secondCut.right() + 1, secondCut.bottom() + 1);
    pdf = f.pdf(QStringLiteral("second.pdf"));
    click(child<QPushButton>(w, "Command1"));
    images = extractImages(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(images.size(), 1);
    // 300 x 400 has ratio 1.33, not 250 / 180 = 1.39. A selection set from code is cut as it
    // stands, without being held to the entered ratio.
    QCOMPARE(images.front(), image.copy(secondCut));
    QCOMPARE(w->display()->image(), image);
}

// Edges are in tenths of a millimetre, starting 10 mm from the page corner. For 45.55 mm each step
// is 455.5: 100 + 455.5 = 555.5 rounds to 556, then 556 + 455.5 = 1011.5 rounds to 1012. Adding
// unrounded steps would put that second edge at 1011.
void TestFreeSize::freeSizeSheet_data()
{
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("width");
    QTest::addColumn<QList<int>>("rows");
    QTest::addColumn<QList<int>>("columns");
    QTest::newRow("45 x 35: 25 copies") << "45"
                                        << "35" << QList<int>{100, 550, 1000, 1450, 1900, 2350}
                                        << QList<int>{100, 450, 800, 1150, 1500, 1850};
    // 455.5 tenths: each edge from the previous rounded one, halves to even.
    QTest::newRow("４５．５５ x ６０") << "４５．５５"
                                       << "６０" << QList<int>{100, 556, 1012, 1468, 1924, 2380}
                                       << QList<int>{100, 700, 1300, 1900};
    QTest::newRow("250 x 180: one copy") << "250"
                                         << "180" << QList<int>{100, 2600} << QList<int>{100, 1900};
}

void TestFreeSize::freeSizeSheet()
{
    QFETCH(QString, height);
    QFETCH(QString, width);
    QFETCH(QList<int>, rows);
    QFETCH(QList<int>, columns);
    Fixture f;
    QVERIFY(flatPhoto(kWorkingColour, 900, 1200).save(f.workingPath(), "PNG"));
    auto *w = f.openTrimming(height, width);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const QString pdf = f.pdf(QStringLiteral("free.pdf"));
    // The busy state exists only while printing, so it is recorded inside the printer answer,
    // which runs in the middle of the print, and checked after the click has returned.
    bool buttonsHidden = false;
    bool panelShown = false;
    f.fake->printerAnswer = [&](QPrinter &printer) {
        buttonsHidden = !child<QWidget>(w, "Command1")->isVisible() && !child<QWidget>(w, "Command2")->isVisible();
        panelShown = child<QWidget>(w, "pnl_wait")->isVisible();
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    };
    click(child<QPushButton>(w, "Command1"));
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(buttonsHidden);
    QVERIFY(panelShown);
    QVERIFY(child<QWidget>(w, "Command1")->isVisible());
    QVERIFY(child<QWidget>(w, "Command2")->isVisible());
    QVERIFY(!child<QWidget>(w, "pnl_wait")->isVisible());
    verifyPage(pdf, copiesOf(rows, columns, kWorkingColour));
    QString error;
    // However many copies the sheet carries, the photo is embedded once and drawn repeatedly,
    // which keeps the PDF small.
    QCOMPARE(distinctObjects(pdfImages(pdf, &error)), 1);
}

void TestFreeSize::sheetThatWouldBeBlankIsRefused_data()
{
    QTest::addColumn<bool>("photo");
    QTest::addColumn<QString>("message");
    QTest::newRow("no photo") << false << "写真がありません。メイン画面の「設定」で写真を読み込んでください";
    QTest::newRow("selection outside the photo") << true << "印刷する範囲を写真の上でドラッグして選んでください";
}

// A print that could only give an empty sheet has to stop with a message before the printer
// dialog, leaving the window ready for another try.
void TestFreeSize::sheetThatWouldBeBlankIsRefused()
{
    QFETCH(bool, photo);
    QFETCH(QString, message);
    Fixture f;
    if (photo)
        QVERIFY(flatPhoto(kWorkingColour, 60, 80).save(f.workingPath(), "PNG"));
    auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
    QVERIFY(w);
    // Without a photo, opening the window has already reported the failed read. That message is
    // counted here and then cleared, so the later comparison sees only what print() reports.
    QCOMPARE(f.fake->shown.size(), photo ? 0 : 1);
    f.fake->clear();
    // The stored selection (100, 100)-(800, 1100) lies outside a 60 x 80 photo.
    const QString pdf = f.pdf(QStringLiteral("empty.pdf"));
    // Gives a print that wrongly went ahead somewhere to write, so the check for the missing file
    // below means something.
    f.fake->pdfOutput = pdf;
    w->print();
    const QList<FakePlatform::Shown> expected = {{false, message}};
    QCOMPARE(f.fake->shown, expected);
    QCOMPARE(f.fake->printerDialogs, 0);
    QVERIFY(!QFile::exists(pdf));
    QVERIFY(child<QWidget>(w, "Command1")->isVisible());
    QVERIFY(child<QWidget>(w, "Command2")->isVisible());
    QVERIFY(!child<QWidget>(w, "pnl_wait")->isVisible());
}

// Cancelling in the dialog is not an error: no message appears, and the buttons hidden for
// printing come back while the wait panel goes.
void TestFreeSize::cancelledPrintBringsTheButtonsBack()
{
    Fixture f;
    QVERIFY(flatPhoto(kWorkingColour, 900, 1200).save(f.workingPath(), "PNG"));
    auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
    QVERIFY(QTest::qWaitForWindowExposed(w));
    f.fake->cancelPrinter = true;
    click(child<QPushButton>(w, "Command1"));
    QCOMPARE(f.fake->printerDialogs, 1);
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(child<QWidget>(w, "Command1")->isVisible());
    QVERIFY(child<QWidget>(w, "Command2")->isVisible());
    QVERIFY(!child<QWidget>(w, "pnl_wait")->isVisible());
}

void TestFreeSize::trimmingClosedShowsMain()
{
    // The fixture is built inside the loop, so each way of closing starts from a fresh environment
    // and the second pass cannot find a main window left by the first.
    for (const bool byButton : {true, false}) {
        Fixture f;
        auto &nav = Navigator::instance();
        auto *w = f.openTrimming(QStringLiteral("45"), QStringLiteral("35"));
        QVERIFY(QTest::qWaitForWindowExposed(w));
        if (byButton)
            click(child<QPushButton>(w, "Command2"));
        else
            w->close();
        QVERIFY(!nav.isLoaded(Role::Trimming));
        QVERIFY(nav.isLoaded(Role::Main));
        QVERIFY(nav.window(Role::Main)->isVisible());
    }
}

// Supplies main() with a QApplication, which the windows need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFreeSize)
#include "test_freesize.moc"
