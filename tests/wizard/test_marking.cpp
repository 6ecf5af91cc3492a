#include "wizard/wizardwindow.h"

#include "app/background.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "face/landmarks.h"
#include "facemask/facemask.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/trimming.h"
#include "wizard/angleinput.h"
#include "wizard/loupe.h"
#include "wizard/markoverlay.h"
#include "wizard/wizard.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTransform>

using namespace pictra;
using pictra::wizard::MarkOverlay;
using pictra::wizard::WizardWindow;

namespace pictra::test {
// Lets QCOMPARE print a recorded message when a comparison fails. It has to stand in the namespace
// of FakePlatform, where argument-dependent lookup finds it. Qt Test frees the returned string, so
// it must come from QTest::toString or another new[] allocation.
char *toString(const FakePlatform::Shown &s)
{
    return QTest::toString((s.beep ? QStringLiteral("alert: ") : QStringLiteral("message: ")) + s.text);
}
} // namespace pictra::test

namespace {

// A photo whose every pixel tells where it came from: red = x, green = y (mod 256).
QImage makePhoto(int width, int height)
{
    // Blue stays between 0x40 and 0x7f and changes with x + y. In photos up to 255 pixels a side
    // no two pixels share a colour, so a crop or a mark that is off by one pixel shows in a
    // comparison. Larger photos repeat red and green every 256 pixels.
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, 0x40 + ((x + y) & 0x3f));
    }
    return image;
}

QImage portrait()
{
    return QImage(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")))
        .convertToFormat(QImage::Format_RGB32);
}

// Reads the album section afresh on each call, so a test sees what the wizard has stored so far
// and not a copy held in the window.
QString setting(const char *key)
{
    return read_setting(kSectionAlbum, QString::fromLatin1(key));
}

// An empty window for the colour role, so that going on to the colour step needs none of the real
// window's behaviour.
class ColourStub : public AppWindow
{
    Q_OBJECT
public:
    ColourStub()
        : AppWindow(Role::Colour)
    {}
};

// One wizard in a fresh home; messages are recorded.
class Fixture
{
public:
    // Registers the windows, makes the folders and saves the image as the working image before any
    // window opens. The title goes into both the settings and the session, so the two agree when
    // the wizard starts.
    explicit Fixture(const QImage &image)
    {
        registerAppWindows();
        wizard::registerWindows();
        Navigator::instance().registerWindow(Role::Colour, [] { return new ColourStub; });
        Navigator::instance().setQuitHandler([] {});
        QDir().mkpath(photoFolder());
        QDir().mkpath(workingFolder());
        title = QStringLiteral("photo.png");
        // QVERIFY returns from the function it stands in when it fails. Inside the lambda it
        // leaves only the lambda: the failure is recorded and the session below still gets its
        // title.
        [&] {
            QVERIFY(imaging::saveImage(image, working_image_path(title), 100).ok());
            QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
        }();
        test::changeSession([&](PhotoSession &session) { session.title = title; });
    }

    // Opened back from the colour window (adjust step: 4) or from the main window (5).
    WizardWindow *open(int entry)
    {
        // The entry must be in the session before the Navigator opens the window, as open() itself
        // is given only the role.
        test::changeSession([&](PhotoSession &session) { session.wizardEntry = test::wizardEntryOf(entry); });
        w = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
        finishBackgroundWork();
        // The tests ask for visibility, grab pixels and send mouse events, which need a window
        // that is really on screen. A window that is not exposed in time gives null, and the
        // caller's QVERIFY ends the test there.
        if (w && !QTest::qWaitForWindowExposed(w))
            return nullptr;
        return w;
    }

    template <typename T = QWidget>
    T *get(const QString &name) const
    {
        return w ? w->findChild<T *>(name) : nullptr;
    }
    imaging::ImageDisplay *photo() const { return get<imaging::ImageDisplay>(QStringLiteral("Ik5Disp1")); }
    imaging::ImageDisplay *preview() const { return get<imaging::ImageDisplay>(QStringLiteral("Ik5Disp2")); }
    MarkOverlay *marks() const { return w ? w->findChild<MarkOverlay *>() : nullptr; }
    wizard::Loupe *loupe() const { return w ? w->findChild<wizard::Loupe *>() : nullptr; }
    QPushButton *button(const char *name) const { return get<QPushButton>(QString::fromLatin1(name)); }
    QPushButton *autoButton() const { return button("CommandAuto"); }
    QString note() const { return get<QLabel>(QStringLiteral("LabelAuto"))->text(); }

    // Clicks only a button the user could click. A hidden or disabled one, or an unknown name,
    // gives false, so QVERIFY(f.press(...)) also checks that the step offers the button.
    bool press(const char *name)
    {
        QPushButton *b = button(name);
        if (!b || !b->isVisible() || !b->isEnabled())
            return false;
        QTest::mouseClick(b, Qt::LeftButton);
        // Saves and turns finish on a worker.
        finishBackgroundWork();
        return true;
    }
    // The display's report of a click on image pixel p, as a click there gives it.
    void click(QPoint p) { emit photo()->clicked(p); }
    // The widget point where image point (x, y) + 0.5 is drawn.
    QPoint widgetAt(QPointF imagePoint) const
    {
        // The half pixel aims at the middle of the image pixel, so that cutting down to whole
        // widget coordinates stays on it. Drawn at twice its size from the corner, image pixel
        // (10, 20) covers columns 20 and 21 and rows 40 and 41, and the result is (21, 41).
        const QPointF p = imaging::imageToWidget(imagePoint + QPointF(0.5, 0.5), QSizeF(photo()->image().size()),
                                                 QSizeF(photo()->size()));
        return QPoint(int(p.x()), int(p.y()));
    }
    // Tab (from whatever has the focus) until widget has it.
    bool tabTo(QWidget *widget)
    {
        // The limit of 40 turns a widget that Tab can't reach into a failed check instead of an
        // endless loop. With no focus yet, the key goes to the window itself.
        for (int i = 0; i < 40 && QApplication::focusWidget() != widget; ++i)
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w, Qt::Key_Tab);
        return QApplication::focusWidget() == widget;
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}, int times = 1)
    {
        // The focus is looked up again for each key, because a key may move it to another widget.
        // Some widget must have the focus before the first one. Work started by a key is finished
        // before the next is sent, so settings and files can be read straight after the call.
        for (int i = 0; i < times; ++i) {
            QTest::keyClick(QApplication::focusWidget(), k, modifiers);
            finishBackgroundWork();
        }
    }

    // The environment is the first member, so it is there before the constructor body writes
    // settings and images, and it is taken down last.
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    QString title;
    // Set by open() and null before it; the look-up helpers give null while it is null. The
    // fixture does not delete the window.
    WizardWindow *w = nullptr;
};

} // namespace

class TestMarking : public QObject
{
    Q_OBJECT

private slots:
    void proposalsStoreAsClicks();
    void severalFaces();
    void clickOutsideTheBoxes();
    void estimatedHeadTop();
    void headTopRefinedOnThePhoto();
    void noFace();
    void proposedChinAboveHeadRefused();
    void levellingAngleProposed();
    void sidewaysPhotoProposesAQuarterTurn_data();
    void sidewaysPhotoProposesAQuarterTurn();
    void marksFollowClicks();
    void dragStoresOneKey_data();
    void dragStoresOneKey();
    void loupeShowsFullResolution();
    void keyboardRoad();
    void withoutModel();
};

// The button's three marks give what three clicks at the proposed points give: the same
// stored values, steps and preview.
void TestMarking::proposalsStoreAsClicks()
{
    Fixture f(portrait());
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    // The visible button is the sign that the proposals have arrived; only then may the optionals
    // below be dereferenced.
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    MarkOverlay *marks = f.marks();
    const int head = *marks->proposal(MarkOverlay::Head);
    const int nose = *marks->proposal(MarkOverlay::Nose);
    const int chin = *marks->proposal(MarkOverlay::Chin);
    // Within the landmark test's tolerances of the hand marks (15, 224, 179).
    QVERIFY(std::abs(head - 15) <= 8 && std::abs(nose - 224) <= 3 && std::abs(chin - 179) <= 4);
    QVERIFY(f.note().isEmpty());

    QVERIFY(f.press("CommandAuto"));
    QCOMPARE(f.w->landmarkClicks(), 3);
    QVERIFY(f.button("Command5")->isVisible());
    QVERIFY(!f.autoButton()->isVisible());
    QCOMPARE(setting("head"), QString::number(head));
    QCOMPARE(setting("hana"), QString::number(nose));
    QCOMPARE(setting("ago"), QString::number(chin));
    QVERIFY(f.preview()->hasImage());
    const QImage automatic = f.preview()->image();
    QCOMPARE(marks->mark(MarkOverlay::Head), head);
    QCOMPARE(marks->mark(MarkOverlay::Chin), chin);

    // Redo by hand at the same points.
    QVERIFY(f.press("Command4"));
    // Other values are put in place of the automatic ones, so the comparisons below can pass only
    // if the clicks store the marks again.
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("1")));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("hana"), QStringLiteral("2")));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("ago"), QStringLiteral("3")));
    // Only one coordinate of each click counts: y for the head, x for the nose, y for the chin.
    // The second click can therefore reuse the head's row.
    f.click({nose, head});
    f.click({nose, head});
    f.click({nose, chin});
    QCOMPARE(f.w->landmarkClicks(), 3);
    QCOMPARE(setting("head"), QString::number(head));
    QCOMPARE(setting("hana"), QString::number(nose));
    QCOMPARE(setting("ago"), QString::number(chin));
    QCOMPARE(f.preview()->image(), automatic);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
}

void TestMarking::severalFaces()
{
    // The portrait beside a copy 1.3 times as large: the larger one's marks and a note.
    const QImage one = portrait();
    const QImage large = one.scaled(666, 666, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage pair(1000, 700, QImage::Format_RGB32);
    pair.fill(Qt::white);
    {
        QPainter p(&pair);
        p.drawImage(0, 188, one);
        p.drawImage(334, 0, large);
    }
    Fixture f(pair);
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    QCOMPARE(f.note(), WizardWindow::kSeveralFaces.arg(2));
    QVERIFY(f.get(QStringLiteral("LabelAuto"))->isVisible());
    QVERIFY(*f.marks()->proposal(MarkOverlay::Nose) > 334);

    // Both boxes are drawn, the larger face's chosen.
    const std::vector<QRectF> boxes = f.marks()->faceBoxes();
    QCOMPARE(boxes.size(), size_t(2));
    const size_t larger = boxes[0].width() > boxes[1].width() ? 0 : 1;
    QCOMPARE(f.marks()->chosenBox(), std::optional<size_t>(larger));

    // A click in the other box chooses that face: its proposal, nothing stored.
    const QRectF other = boxes[1 - larger];
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("7")));
    f.click(other.center().toPoint());
    QCOMPARE(f.w->landmarkClicks(), 0);
    QCOMPARE(setting("head"), QStringLiteral("7"));
    QCOMPARE(f.marks()->chosenBox(), std::optional<size_t>(1 - larger));
    const int nose = *f.marks()->proposal(MarkOverlay::Nose);
    QVERIFY2(nose < 334 && other.contains(nose, other.center().y()), qPrintable(QString::number(nose)));
    QVERIFY(*f.marks()->proposal(MarkOverlay::Head) < other.top());

    // "自動で設定" places the chosen face's marks.
    QVERIFY(f.press("CommandAuto"));
    QCOMPARE(f.w->landmarkClicks(), 3);
    QCOMPARE(setting("hana"), QString::number(nose));
    QVERIFY(f.marks()->faceBoxes().empty());
}

// Outside every box the click is the head top's, as always.
void TestMarking::clickOutsideTheBoxes()
{
    const QImage one = portrait();
    QImage pair(1100, 560, QImage::Format_RGB32);
    pair.fill(Qt::white);
    {
        QPainter p(&pair);
        p.drawImage(0, 40, one);
        p.drawImage(560, 40, one);
    }
    Fixture f(pair);
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    QCOMPARE(f.marks()->faceBoxes().size(), size_t(2));
    f.click({780, 30});
    QCOMPARE(f.w->landmarkClicks(), 1);
    QCOMPARE(setting("head"), QStringLiteral("30"));
    QVERIFY(f.marks()->faceBoxes().empty());
}

// The search sees a reduced copy of a large photo; the head top proposed is refined on
// the photo itself, as --detect gives it.
void TestMarking::headTopRefinedOnThePhoto()
{
    const QImage large = portrait().scaled(2048, 2048, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY(detector);
    const std::vector<face::FaceMarks> refined = facemask::findFaces(*detector, large);
    const QImage work = face::workingCopy(large);
    std::vector<face::FaceMarks> onCopy = detector->detectAllOnCopy(work, large.size());
    facemask::settleHeadTops(work, large.size(), onCopy);
    QVERIFY(!refined.empty() && !onCopy.empty());
    QVERIFY(refined.front().head != onCopy.front().head);

    Fixture f(large);
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    QCOMPARE(*f.marks()->proposal(MarkOverlay::Head), refined.front().head);
    QCOMPARE(*f.marks()->proposal(MarkOverlay::Nose), refined.front().hana);
}

// A head top the photo shows no edge of is proposed with a note to check it.
void TestMarking::estimatedHeadTop()
{
    // A girl's face right above a woman's head, little background between them: the
    // woman's face, the larger one and the default, has its head top estimated on the
    // mirrored photo.
    Fixture f(QImage(test::TestEnvironment::data(QStringLiteral("faces/face-above.jpg"))).mirrored(true, false));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    QCOMPARE(f.note(), WizardWindow::kSeveralFaces.arg(2) + QLatin1Char('\n') + WizardWindow::kHeadEstimated);
}

void TestMarking::noFace()
{
    Fixture f(makePhoto(400, 500));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_COMPARE_WITH_TIMEOUT(f.note(), WizardWindow::kNoFace, 20000);
    QVERIFY(!f.autoButton()->isVisible());
    // The lack of a face is told in the note alone; no message box interrupts the marking.
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    // The clicks work as before.
    f.click({10, 20});
    f.click({30, 40});
    f.click({50, 60});
    QCOMPARE(setting("head"), QStringLiteral("20"));
    QCOMPARE(setting("hana"), QStringLiteral("30"));
    QCOMPARE(setting("ago"), QStringLiteral("60"));
}

void TestMarking::proposedChinAboveHeadRefused()
{
    Fixture f(portrait());
    // Written after the fixture has made its fresh home and before the wizard opens. The 7 is a
    // value no proposal here gives, so it shows later whether anything was stored.
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("7")));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.autoButton()->isVisible(), 20000);
    // Proposals with the chin on the head top line, then above it.
    for (int chin : {100, 90}) {
        f.marks()->setProposal(MarkOverlay::Head, 100);
        f.marks()->setProposal(MarkOverlay::Chin, chin);
        f.fake->shown.clear();
        QVERIFY(f.press("CommandAuto"));
        QCOMPARE(f.fake->shown.size(), 1);
        QCOMPARE(f.fake->shown.first().text, WizardWindow::kChinAboveHead);
        QVERIFY(!f.fake->shown.first().beep);
        // The refusal is complete: no mark counts as set and the head is not stored either,
        // although its own proposal was usable.
        QCOMPARE(f.w->landmarkClicks(), 0);
        QCOMPARE(setting("head"), QStringLiteral("7"));
    }
}

void TestMarking::levellingAngleProposed()
{
    // Turned 6 degrees clockwise by the angle box's own turn.
    auto turned = imaging::rotate(portrait(), wizard::AngleInput::parse(QStringLiteral("6")).hundredths);
    QVERIFY(turned);
    Fixture f(*turned);
    QVERIFY(f.open(4));
    auto *angle = f.get<QLineEdit>(QStringLiteral("Text2"));
    QTRY_VERIFY_WITH_TIMEOUT(!angle->text().isEmpty(), 20000);
    bool ok = false;
    const double proposed = angle->text().toDouble(&ok);
    QVERIFY(ok);
    // The turn back, and the portrait's own lean with it.
    const auto detector = face::Detector::load(face::Detector::modelPath());
    QVERIFY(detector);
    const auto upright = detector->detect(portrait());
    QVERIFY(upright);
    QVERIFY2(std::abs(proposed - (-6 - upright->eyeTilt)) < 1.0, qPrintable(angle->text()));
    // Beside it, where the number comes from, its sign a minus sign.
    auto *note = f.get<QLabel>(QStringLiteral("angleNote"));
    QVERIFY(note && note->isVisible());
    QString minus = angle->text();
    minus.replace(u'-', QChar(0x2212));
    QCOMPARE(note->text(), QStringLiteral("＊目の傾きから %1° を提案").arg(minus));
    // Nothing turned by itself.
    QCOMPARE(f.photo()->image().size(), turned->size());
    QCOMPARE(f.photo()->image(), imaging::loadImage(working_image_path(f.title)).value());

    // "回転" turns by it; the eyes of the turned photo lie within a degree of level, so
    // the box keeps the text or takes the small rest of the turn.
    QVERIFY(f.press("Command3"));
    QVERIFY(f.photo()->image().size() != turned->size());
    QTest::qWait(1000);
    const double rest = angle->text().toDouble(&ok);
    QVERIFY(ok);
    QVERIFY2(angle->text() == QString::number(proposed, 'f', 1) || std::abs(rest) < 1.0, qPrintable(angle->text()));

    // A number the user typed is not replaced, and the note goes.
    QTest::keyClick(angle, Qt::Key_End);
    QTest::keyClick(angle, Qt::Key_Backspace);
    QVERIFY(!note->isVisible());
    angle->setText(QStringLiteral("12"));
    QVERIFY(f.press("Command3"));
    QTest::qWait(1000);
    QCOMPARE(angle->text(), QStringLiteral("12"));
}

void TestMarking::sidewaysPhotoProposesAQuarterTurn_data()
{
    QTest::addColumn<int>("lying"); // how the portrait lies: turned clockwise by this
    QTest::addColumn<QString>("proposed");
    QTest::newRow("lying to the right") << 90 << "-90";
    QTest::newRow("lying to the left") << -90 << "90";
}

// A face found only after a quarter turn: the quarter turn back is proposed, and said so.
void TestMarking::sidewaysPhotoProposesAQuarterTurn()
{
    QFETCH(int, lying);
    QFETCH(QString, proposed);
    Fixture f(portrait().transformed(QTransform().rotate(lying)));
    QVERIFY(f.open(4));
    auto *angle = f.get<QLineEdit>(QStringLiteral("Text2"));
    const QImage loaded = f.photo()->image().copy();
    QTRY_VERIFY_WITH_TIMEOUT(!angle->text().isEmpty(), 30000);
    QCOMPARE(angle->text(), proposed);
    auto *note = f.get<QLabel>(QStringLiteral("angleNote"));
    QVERIFY(note && note->isVisible());
    QCOMPARE(note->text(),
             QStringLiteral("＊写真が横向きなので %1° を提案").arg(proposed.replace(u'-', QChar(0x2212))));
    // "回転" stands it upright.
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.photo()->image().size(), portrait().size());
    QVERIFY(f.photo()->image() == loaded.transformed(QTransform().rotate(-lying)));
}

void TestMarking::marksFollowClicks()
{
    Fixture f(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    MarkOverlay *marks = f.marks();
    f.click({80, 20});
    QCOMPARE(marks->mark(MarkOverlay::Head), 20);
    QVERIFY(!marks->mark(MarkOverlay::Nose));
    f.click({81, 100});
    QCOMPARE(marks->mark(MarkOverlay::Nose), 81);
    f.click({80, 150});
    QCOMPARE(marks->mark(MarkOverlay::Chin), 150);

    // Drawn where they lie in the confirm step: the head line's row is red across the photo.
    QVERIFY(marks->isVisible());
    // The grab takes in child widgets, so lines drawn by an overlay on the photo are part of it.
    // Reading it at widget points holds for a device pixel ratio of 1.
    const QImage shot = f.photo()->grab().toImage();
    // Each point lies on one line only: column 10 is far from the nose line at 81, and row 180 is
    // below the chin line at 150. The photo's own colours there have red 10 with green 20 and red
    // 81 with green 180, so red 255 with green 0 can come only from a line.
    const QPoint head = f.widgetAt(QPointF(10, 20));
    const QPoint nose = f.widgetAt(QPointF(81, 180));
    QCOMPARE(QColor(shot.pixel(head)).red(), 255);
    QCOMPARE(QColor(shot.pixel(head)).green(), 0);
    QCOMPARE(QColor(shot.pixel(nose)).red(), 255);
    QCOMPARE(QColor(shot.pixel(nose)).green(), 0);

    // Redo starts the marking afresh.
    QVERIFY(f.press("Command4"));
    QVERIFY(!marks->mark(MarkOverlay::Head) && !marks->mark(MarkOverlay::Chin));
}

void TestMarking::dragStoresOneKey_data()
{
    // The line goes in as an int and is cast back in the test. The three strings are the settings
    // expected after the release, starting from head 20, nose 81 and chin 150.
    QTest::addColumn<int>("line");
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("hana");
    QTest::addColumn<QString>("ago");
    QTest::addColumn<bool>("refused");

    QTest::newRow("head down") << int(MarkOverlay::Head) << QPointF(30, 20) << QPointF(30, 31) << QStringLiteral("31")
                               << QStringLiteral("81") << QStringLiteral("150") << false;
    // The pointer also moves from row 60 to 70, which must not count: a nose line follows x alone,
    // so only "hana" changes, from 81 to 95.
    QTest::newRow("nose right") << int(MarkOverlay::Nose) << QPointF(81, 60) << QPointF(95, 70) << QStringLiteral("20")
                                << QStringLiteral("95") << QStringLiteral("150") << false;
    QTest::newRow("chin up") << int(MarkOverlay::Chin) << QPointF(120, 150) << QPointF(120, 140) << QStringLiteral("20")
                             << QStringLiteral("81") << QStringLiteral("140") << false;
    // Row 12 lies above the head top at 20, so all three settings keep their starting values.
    QTest::newRow("chin above the head") << int(MarkOverlay::Chin) << QPointF(120, 150) << QPointF(120, 12)
                                         << QStringLiteral("20") << QStringLiteral("81") << QStringLiteral("150")
                                         << true;
}

// A line dragged in the confirm step: its key alone stored on release, the preview made
// again; a chin dragged to or above the head top is refused and goes back.
void TestMarking::dragStoresOneKey()
{
    QFETCH(int, line);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(QString, head);
    QFETCH(QString, hana);
    QFETCH(QString, ago);
    QFETCH(bool, refused);

    Fixture f(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.click({80, 20});
    f.click({81, 100});
    f.click({80, 150});
    const QImage before = f.preview()->image();
    QVERIFY(!before.isNull());

    QTest::mousePress(f.photo(), Qt::LeftButton, {}, f.widgetAt(from));
    // The press alone picks the line, before any movement. The starting points keep clear of the
    // other two lines, so the pick is not in doubt.
    QCOMPARE(f.marks()->picked(), std::optional(MarkOverlay::Line(line)));
    QTest::mouseMove(f.photo(), f.widgetAt((from + to) / 2));
    QTest::mouseMove(f.photo(), f.widgetAt(to));
    // Nothing stored before the release.
    QCOMPARE(setting("head"), QStringLiteral("20"));
    QCOMPARE(setting("hana"), QStringLiteral("81"));
    QCOMPARE(setting("ago"), QStringLiteral("150"));
    QTest::mouseRelease(f.photo(), Qt::LeftButton, {}, f.widgetAt(to));

    QCOMPARE(setting("head"), head);
    QCOMPARE(setting("hana"), hana);
    QCOMPARE(setting("ago"), ago);
    QCOMPARE(f.w->landmarkClicks(), 3);
    if (refused) {
        QCOMPARE(f.fake->shown.size(), 1);
        QCOMPARE(f.fake->shown.first().text, WizardWindow::kChinAboveHead);
        QVERIFY(!f.fake->shown.first().beep);
        QCOMPARE(f.marks()->mark(MarkOverlay::Chin), 150);
        QCOMPARE(f.preview()->image(), before);
    } else {
        QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
        // The expected size comes from the same crop calculation with the marks after the drag.
        // Size alone would not prove a new preview, as moving the nose may only shift the crop, so
        // the pixels must differ as well.
        const auto crop =
            imaging::cropRectangle(imaging::kPreviewTrim, head.toDouble(), hana.toDouble(), ago.toDouble());
        QCOMPARE(f.preview()->image().size(),
                 QSize(std::abs(crop.right - crop.left), std::abs(crop.bottom - crop.top)));
        QVERIFY(f.preview()->image() != before);
    }
}

// Over a photo reduced about seven times, the loupe shows its own pixels three times
// enlarged around the pixel under the pointer.
void TestMarking::loupeShowsFullResolution()
{
    const QImage photo = makePhoto(1600, 2400);
    Fixture f(photo);
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    wizard::Loupe *loupe = f.loupe();
    QVERIFY(!loupe->isVisible());
    const QPoint at = f.widgetAt(QPointF(700, 1300));
    QTest::mouseMove(f.photo(), at);
    QTRY_VERIFY(loupe->isVisible());
    // One widget pixel covers about seven photo pixels each way, so the pointer does not land
    // exactly on (700, 1300). The pixel really under it is worked out back from the middle of the
    // widget pixel.
    const QPoint under =
        imaging::widgetToImage(QPointF(at) + QPointF(0.5, 0.5), QSizeF(photo.size()), QSizeF(f.photo()->size()));
    QCOMPARE(loupe->imagePixel(), under);
    const QImage part = loupe->part();
    QCOMPARE(part.size(),
             QSize(wizard::Loupe::kSide / wizard::Loupe::kZoom, wizard::Loupe::kSide / wizard::Loupe::kZoom));
    // The pixel under the pointer sits at (20, 20) of the part. Offsets -20 and 19 reach columns
    // and rows 0 and 39, and (5, -7) would show x and y being swapped.
    for (QPoint d : {QPoint(0, 0), QPoint(-20, -20), QPoint(19, 19), QPoint(5, -7)})
        QCOMPARE(part.pixel(QPoint(20, 20) + d), photo.pixel(under + d));
    QCOMPARE(loupe->width(), wizard::Loupe::kSide);
    QVERIFY(f.w->rect().contains(loupe->geometry()));
    // The lower right corner of the window is off the photo, and leaving the photo hides the
    // loupe.
    QTest::mouseMove(f.w, QPoint(f.w->width() - 5, f.w->height() - 5));
    QTRY_VERIFY(!loupe->isVisible());
}

// From the load step to the five size images by the keyboard alone.
void TestMarking::keyboardRoad()
{
    Fixture f(makePhoto(160, 192));
    QVERIFY(f.open(5));
    QVERIFY(f.tabTo(f.button("Command1")));
    f.key(Qt::Key_Space);
    QVERIFY(f.tabTo(f.button("Command7")));
    f.key(Qt::Key_Space);
    QCOMPARE(f.w->landmarkClicks(), 0);
    // The marking step gives the photo the focus by itself, so the arrow keys below work without
    // another Tab.
    QCOMPARE(QApplication::focusWidget(), f.photo());

    // The cross-hair starts in the middle (80, 96).
    f.key(Qt::Key_Up, Qt::ShiftModifier, 5);
    f.key(Qt::Key_Down);
    QCOMPARE(f.marks()->crossHair(), std::optional(QPoint(80, 47)));
    f.key(Qt::Key_Return);
    QCOMPARE(setting("head"), QStringLiteral("47"));
    // The cross-hair stays where the head was marked, so the column goes from 80 to 82. Enter on
    // the keypad marks just as Return does.
    f.key(Qt::Key_Right, {}, 2);
    f.key(Qt::Key_Enter);
    QCOMPARE(setting("hana"), QStringLiteral("82"));
    // The row is still 47, and 47 + 9 * 10 = 137.
    f.key(Qt::Key_Down, Qt::ShiftModifier, 9);
    f.key(Qt::Key_Return);
    QCOMPARE(setting("ago"), QStringLiteral("137"));
    QCOMPARE(f.w->landmarkClicks(), 3);

    // Tab picks the head line, the arrows move it; Tab goes on to the nose.
    f.key(Qt::Key_Tab);
    QCOMPARE(f.marks()->picked(), std::optional(MarkOverlay::Head));
    // Here each key press stores at once, without a Return: 47 - 2 = 45. Shift moves a picked line
    // by ten as well, so the nose below goes from 82 to 72.
    f.key(Qt::Key_Up, {}, 2);
    QCOMPARE(setting("head"), QStringLiteral("45"));
    f.key(Qt::Key_Tab);
    f.key(Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(setting("hana"), QStringLiteral("72"));
    QCOMPARE(setting("ago"), QStringLiteral("137"));

    QVERIFY(f.tabTo(f.button("Command5")));
    f.key(Qt::Key_Space);
    for (const auto &trim : imaging::kSizeTrims) {
        const auto image = imaging::loadImage(size_image_path(trim.code, f.title));
        QVERIFY(image);
        // The sizes follow from the marks as moved by the arrows, 45 and 72, not from the 47 and
        // 82 first set.
        const auto crop = imaging::cropRectangle(trim, 45, 72, 137);
        QCOMPARE(image->size(), QSize(crop.right - crop.left, crop.bottom - crop.top));
    }
    QVERIFY(f.button("Command6")->isVisible());
}

// Without the model file the wizard opens and marks as before, and offers nothing.
void TestMarking::withoutModel()
{
    const QByteArray old = qgetenv("PICTRA_FACE_MODEL");
    // Set before the fixture opens the wizard, so that the window starts without a model. The
    // inner block ends the fixture before the variable is set back.
    qputenv("PICTRA_FACE_MODEL", QDir::temp().filePath(QStringLiteral("no-such-model.dat")).toLocal8Bit());
    {
        Fixture f(portrait());
        QVERIFY(f.open(4));
        QVERIFY(f.press("Command7"));
        // Something that must not appear gives no event to wait for, so the test allows a second
        // for a late proposal to show itself.
        QTest::qWait(1000);
        QVERIFY(!f.autoButton()->isVisible());
        QVERIFY(f.note().isEmpty());
        QVERIFY(f.get<QLineEdit>(QStringLiteral("Text2"))->text().isEmpty());
        f.click({224, 15});
        f.click({224, 100});
        f.click({224, 179});
        QCOMPARE(setting("head"), QStringLiteral("15"));
        QCOMPARE(setting("hana"), QStringLiteral("224"));
        QCOMPARE(setting("ago"), QStringLiteral("179"));
        QVERIFY(f.preview()->hasImage());
        QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    }
    qputenv("PICTRA_FACE_MODEL", old);
}

// QTEST_MAIN creates the QApplication that the widgets need. The moc file is included because
// classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(TestMarking)
#include "test_marking.moc"
