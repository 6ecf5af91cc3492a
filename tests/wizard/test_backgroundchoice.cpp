#include "wizard/backgroundchoice.h"
#include "wizard/wizardwindow.h"

#include "app/background.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "outline/outline.h"
#include "wizard/facefinder.h"
#include "wizard/markoverlay.h"
#include "wizard/wizard.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTransform>

using namespace pictra;
using pictra::wizard::BackgroundChoice;
using pictra::wizard::WizardWindow;

namespace pictra::test {
char *toString(const FakePlatform::Shown &s)
{
    return QTest::toString((s.beep ? QStringLiteral("alert: ") : QStringLiteral("message: ")) + s.text);
}
} // namespace pictra::test

namespace {

class ColourStub : public AppWindow
{
    Q_OBJECT
public:
    ColourStub()
        : AppWindow(Role::Colour)
    {}
};

// Largest per-channel difference from colour over rect.
int worstOff(const QImage &image, const QRect &rect, QRgb colour)
{
    int worst = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(colour)), std::abs(qGreen(p) - qGreen(colour)),
                              std::abs(qBlue(p) - qBlue(colour))});
        }
    return worst;
}

// Mean over rect of each pixel's largest channel difference from colour.
double meanOff(const QImage &image, const QRect &rect, QRgb colour)
{
    double sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            sum += std::max({std::abs(qRed(p) - qRed(colour)), std::abs(qGreen(p) - qGreen(colour)),
                             std::abs(qBlue(p) - qBlue(colour))});
        }
    return sum / (double(rect.width()) * rect.height());
}

// Mean over rect of each pixel's largest channel difference between a and b.
double meanMoved(const QImage &a, const QImage &b, const QRect &rect)
{
    double sum = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return sum / (double(rect.width()) * rect.height());
}

// A wizard in a fresh home, in the adjust step with photo loaded from a source file of
// its own, as "読込み" and "OK" leave it.
class Fixture
{
public:
    explicit Fixture(const QImage &photo)
    {
        registerAppWindows();
        wizard::registerWindows();
        Navigator::instance().registerWindow(Role::Colour, [] { return new ColourStub; });
        Navigator::instance().setQuitHandler([] {});
        QDir().mkpath(photoFolder());
        QDir().mkpath(workingFolder());
        QDir().mkpath(env.home() + QStringLiteral("/pictures"));
        source = env.home() + QStringLiteral("/pictures/mine.png");
        [&] { QVERIFY(photo.save(source)); }();
        sourceBytes = test::readAll(source);
        test::changeSession([&](PhotoSession &session) { session.wizardEntry = test::wizardEntryOf(5); });
        w = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
        finishBackgroundWork();
        if (!w || !QTest::qWaitForWindowExposed(w))
            return;
        w->loadPhotoFile(source);
        finishBackgroundWork();
        press("Command1");
    }

    template <typename T = QWidget>
    T *get(const char *name) const
    {
        return w ? w->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    imaging::ImageDisplay *photo() const { return get<imaging::ImageDisplay>("Ik5Disp1"); }
    QPushButton *button(const char *name) const { return get<QPushButton>(name); }
    QComboBox *colours() const { return get<QComboBox>("ComboBackground"); }
    QString note() const { return get<QLabel>("LabelBackground")->text(); }
    wizard::MarkOverlay *marks() const { return w ? w->findChild<wizard::MarkOverlay *>() : nullptr; }
    // A mouse press on the photo where image pixel p is drawn.
    void clickPhoto(QPointF p) const
    {
        const QPointF at =
            imaging::imageToWidget(p + QPointF(0.5, 0.5), QSizeF(photo()->image().size()), QSizeF(photo()->size()));
        QTest::mouseClick(photo(), Qt::LeftButton, {}, at.toPoint());
    }
    // The index of the drawn face box holding image point p.
    std::optional<size_t> boxAt(QPointF p) const
    {
        const std::vector<QRectF> &boxes = marks()->faceBoxes();
        for (size_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].contains(p))
                return i;
        return std::nullopt;
    }
    QString working() const { return working_image_path(QStringLiteral("mine.png")); }

    bool press(const char *name, bool finish = true)
    {
        QPushButton *b = button(name);
        if (!b || !b->isVisible() || !b->isEnabled())
            return false;
        QTest::mouseClick(b, Qt::LeftButton);
        if (finish)
            finishBackgroundWork();
        return true;
    }
    bool offered() const
    {
        return button("CommandBackground")->isVisible() && button("CommandBackground")->isEnabled();
    }

    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    QString source;
    QByteArray sourceBytes;
    WizardWindow *w = nullptr;
};

QImage portrait()
{
    return QImage(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")))
        .convertToFormat(QImage::Format_RGB32);
}

} // namespace

class TestBackgroundChoice : public QObject
{
    Q_OBJECT

private slots:
    void replaceAndUndo_data();
    void replaceAndUndo();
    void groupNeighbours();
    void groupChoiceWithoutReplace();
    void choiceFollowsTheTurn();
    void stopChangesNothing();
    void otherColourCancelled();
    void turnLetsTheKeptPhotoGo();
    void turnKeepsTheNewBackground();
    void notOffered();
    void withoutModel();
};

// The result shows at once and becomes the working image; a second colour starts again
// from the photo; "元に戻す" brings the photo back. The source file is never written.
void TestBackgroundChoice::replaceAndUndo_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("白") << 0 << outline::kWhite;
    QTest::newRow("薄い青") << 1 << outline::kLightBlue;
    QTest::newRow("薄いグレー") << 2 << outline::kLightGrey;
    QTest::newRow("その他…") << 3 << QRgb(0xff336699);
}

void TestBackgroundChoice::replaceAndUndo()
{
    QFETCH(int, index);
    QFETCH(QRgb, colour);
    Fixture f(portrait());
    QVERIFY(f.w);
    QCOMPARE(f.colours()->count(), 4);
    QCOMPARE(f.colours()->itemText(index), QString::fromUtf8(QTest::currentDataTag()));
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    QVERIFY(!f.button("CommandUndoBackground")->isVisible());
    // One face: no boxes to choose from, no note.
    QVERIFY(f.marks()->faceBoxes().empty());
    QVERIFY(!f.get("LabelBackground")->isVisible());
    const QImage before = f.photo()->image();
    f.fake->colourAnswers.push_back(QColor::fromRgb(colour));
    f.colours()->setCurrentIndex(index);
    QVERIFY(f.press("CommandBackground"));
    QCOMPARE(f.fake->colourDialogs, index == 3 ? 1 : 0);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(!Navigator::instance().windowAs<ProgressWindow>(Role::Progress));

    const QImage replaced = f.photo()->image();
    QCOMPARE(replaced.size(), before.size());
    QVERIFY(worstOff(replaced, QRect(0, 0, 80, 210), colour) <= 8);
    QCOMPARE(imaging::loadImage(f.working())->convertToFormat(QImage::Format_RGB32), replaced);
    QVERIFY(f.button("CommandUndoBackground")->isVisible());

    // Another colour is laid on the photo as it was, not on the first result.
    f.colours()->setCurrentIndex(index == 0 ? 1 : 0);
    const QRgb second = index == 0 ? outline::kLightBlue : outline::kWhite;
    QVERIFY(f.press("CommandBackground"));
    QVERIFY(worstOff(f.photo()->image(), QRect(0, 0, 80, 210), second) <= 8);

    QVERIFY(f.press("CommandUndoBackground"));
    QCOMPARE(f.photo()->image(), before);
    QCOMPARE(imaging::loadImage(f.working())->convertToFormat(QImage::Format_RGB32), before);
    QVERIFY(!f.button("CommandUndoBackground")->isVisible());
    QVERIFY(f.offered());
    QCOMPARE(test::readAll(f.source), f.sourceBytes);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
}

// In a group photo every face's box is drawn in the adjust step and a click in one chooses
// the person the replace keeps: with the middle man clicked, the right neighbour's shirt
// below its face takes the colour (it stays when the replace is given the chosen face
// alone), and the chosen person's face and shirt stay. The head-top step then proposes
// the same face; another chosen there says so and leads back to the adjust step, where
// the replace keeps that person instead.
void TestBackgroundChoice::groupNeighbours()
{
    const QImage group =
        QImage(test::TestEnvironment::data(QStringLiteral("faces/group.jpg"))).convertToFormat(QImage::Format_RGB32);
    QVERIFY(!group.isNull());
    Fixture f(group);
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    wizard::FaceFinder &faces = f.w->faces();
    QCOMPARE(int(faces.faces().size()), 3);
    const QPointF middle(270, 150), right(380, 130); // in the middle man's and the right man's faces
    QCOMPARE(f.marks()->faceBoxes().size(), size_t(3));
    // The right man's face is the default.
    const std::optional<size_t> middleBox = f.boxAt(middle), rightBox = f.boxAt(right);
    QVERIFY(middleBox && rightBox && *middleBox != *rightBox);
    QCOMPARE(f.marks()->chosenBox(), rightBox);
    QVERIFY(f.get("LabelBackground")->isVisible());
    QCOMPARE(f.note(), BackgroundChoice::kChooseFace);

    // A click outside every box changes nothing; one in the middle man's box chooses him.
    f.clickPhoto(QPointF(20, 360));
    QCOMPARE(f.marks()->chosenBox(), rightBox);
    const QString rightTilt = f.get<QLineEdit>("Text2")->text();
    f.clickPhoto(middle);
    QCOMPARE(f.marks()->chosenBox(), middleBox);
    QCOMPARE(f.w->landmarkClicks(), -1);
    QVERIFY(f.offered());
    // The angle box proposes the chosen face's tilt.
    const std::optional<double> middleTilt = face::levellingAngle(faces.faces()[*middleBox]);
    QVERIFY(middleTilt);
    QCOMPARE(f.get<QLineEdit>("Text2")->text(), QString::number(*middleTilt, 'f', 1));
    QVERIFY(f.get<QLineEdit>("Text2")->text() != rightTilt);
    const QImage before = f.photo()->image();

    f.colours()->setCurrentIndex(0);
    QVERIFY(f.press("CommandBackground"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    const QImage replaced = f.photo()->image();
    QCOMPARE(replaced.size(), before.size());
    // The boxes stay drawn over the result, the kept person's marked.
    QCOMPARE(f.marks()->chosenBox(), middleBox);

    const face::FaceMarks &chosen = faces.faces()[*middleBox];
    QVERIFY(chosen.box.contains(middle));
    outline::Face alone;
    alone.points = chosen.points;
    alone.headTop = chosen.head;
    const auto withoutOthers = outline::replaceBackground(before, alone, outline::kWhite);
    QVERIFY(withoutOthers);
    const QRect shirt(400, 220, 70, 90); // the right neighbour's
    const double off = meanOff(replaced, shirt, outline::kWhite),
                 kept = meanOff(*withoutOthers, shirt, outline::kWhite);
    qInfo("right neighbour's shirt: %.1f levels off white, %.1f given the chosen face alone", off, kept);
    QVERIFY2(off < 2, qPrintable(QString::number(off)));
    QVERIFY2(kept > 20, qPrintable(QString::number(kept)));
    const QRect middleFace(240, 120, 60, 50), rightFace(350, 100, 60, 60);
    for (const QRect &own : {middleFace, QRect(200, 220, 60, 100), QRect(290, 220, 50, 100)}) {
        const double moved = meanMoved(replaced, before, own);
        QVERIFY2(moved < 2, qPrintable(QString::number(moved)));
    }

    // The head-top step proposes the middle man's face, its box marked.
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.w->currentStep(), wizard::StepId::HeadTop);
    QTRY_VERIFY_WITH_TIMEOUT(f.button("CommandAuto")->isVisible(), 20000);
    QCOMPARE(f.marks()->chosenBox(), middleBox);
    const int nose = *f.marks()->proposal(wizard::MarkOverlay::Nose);
    QVERIFY2(chosen.box.left() < nose && nose < chosen.box.right(), qPrintable(QString::number(nose)));
    QVERIFY(!f.get("LabelBackgroundOther")->isVisible());
    QVERIFY(!f.button("CommandBackToAdjust")->isVisible());

    // The right man chosen there: the step says the background was kept for another.
    f.clickPhoto(right);
    QCOMPARE(f.w->landmarkClicks(), 0);
    QCOMPARE(f.marks()->chosenBox(), rightBox);
    QVERIFY(f.get("LabelBackgroundOther")->isVisible());
    QCOMPARE(f.get<QLabel>("LabelBackgroundOther")->text(), WizardWindow::kBackgroundOther);
    // Back to him: the note goes.
    f.clickPhoto(middle);
    QVERIFY(!f.get("LabelBackgroundOther")->isVisible());
    f.clickPhoto(right);
    QVERIFY(f.press("CommandBackToAdjust"));
    QCOMPARE(f.w->currentStep(), wizard::StepId::Adjust);
    QCOMPARE(f.w->landmarkClicks(), -1);
    QVERIFY(!f.button("CommandBackToAdjust")->isVisible());
    QCOMPARE(f.marks()->chosenBox(), rightBox);
    QVERIFY(f.marks()->proposal(wizard::MarkOverlay::Nose) == std::nullopt);

    // The replace starts again from the photo as it was, the right man kept, the middle
    // man's face going with the background.
    QVERIFY(f.press("CommandBackground"));
    const QImage again = f.photo()->image();
    const double rightMoved = meanMoved(again, before, rightFace),
                 middleOff = meanOff(again, middleFace, outline::kWhite);
    qInfo("right man kept: his face %.1f levels moved, the middle man's %.1f off white", rightMoved, middleOff);
    QVERIFY2(rightMoved < 2, qPrintable(QString::number(rightMoved)));
    QVERIFY2(middleOff < 4, qPrintable(QString::number(middleOff)));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.button("CommandAuto")->isVisible(), 20000);
    QCOMPARE(f.marks()->chosenBox(), rightBox);
    QVERIFY(!f.get("LabelBackgroundOther")->isVisible());
}

// A face chosen in the adjust step is the head-top step's choice without a replace too.
void TestBackgroundChoice::groupChoiceWithoutReplace()
{
    Fixture f(
        QImage(test::TestEnvironment::data(QStringLiteral("faces/group.jpg"))).convertToFormat(QImage::Format_RGB32));
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    const QPointF middle(270, 150);
    const std::optional<size_t> middleBox = f.boxAt(middle);
    QVERIFY(middleBox);
    QVERIFY(f.marks()->chosenBox() != middleBox);
    const QRectF box = f.marks()->faceBoxes()[*middleBox];
    f.clickPhoto(middle);
    QCOMPARE(f.marks()->chosenBox(), middleBox);
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.button("CommandAuto")->isVisible(), 20000);
    QCOMPARE(f.marks()->chosenBox(), middleBox);
    const int nose = *f.marks()->proposal(wizard::MarkOverlay::Nose);
    QVERIFY2(box.left() < nose && nose < box.right(), qPrintable(QString::number(nose)));
    // No background was replaced: nothing to tell.
    QVERIFY(!f.get("LabelBackgroundOther")->isVisible());
}

// The face chosen stays chosen when the photo is turned by its proposed tilt: the middle
// man's box is the chosen one in the turned photo too, and the head-top step's.
void TestBackgroundChoice::choiceFollowsTheTurn()
{
    Fixture f(
        QImage(test::TestEnvironment::data(QStringLiteral("faces/group.jpg"))).convertToFormat(QImage::Format_RGB32));
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    const QSize before = f.photo()->image().size();
    f.clickPhoto(QPointF(270, 150));
    QVERIFY(f.press("Command3"));
    QVERIFY(f.photo()->image().size() != before);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered() && f.marks()->faceBoxes().size() == 3, 20000);
    // The three keep their order from left to right after a small turn.
    const std::vector<QRectF> boxes = f.marks()->faceBoxes();
    std::vector<size_t> order{0, 1, 2};
    std::sort(order.begin(), order.end(),
              [&boxes](size_t a, size_t b) { return boxes[a].center().x() < boxes[b].center().x(); });
    QVERIFY(order[1] != 0); // the middle man is not the default face
    QCOMPARE(f.marks()->chosenBox(), std::optional<size_t>(order[1]));
    QVERIFY(f.press("Command7"));
    QTRY_VERIFY_WITH_TIMEOUT(f.button("CommandAuto")->isVisible(), 20000);
    QCOMPARE(f.marks()->chosenBox(), std::optional<size_t>(order[1]));
}

// "中止" in the progress window: the photo, the working image and the buttons as before.
void TestBackgroundChoice::stopChangesNothing()
{
    Fixture f(portrait());
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    const QImage before = f.photo()->image();
    const QByteArray working = test::readAll(f.working());
    QVERIFY(f.press("CommandBackground", false));
    auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
    QVERIFY(progress);
    emit progress->abortRequested();
    finishBackgroundWork();
    QVERIFY(!Navigator::instance().windowAs<ProgressWindow>(Role::Progress));
    QCOMPARE(f.photo()->image(), before);
    QCOMPARE(test::readAll(f.working()), working);
    QVERIFY(!f.button("CommandUndoBackground")->isVisible());
    QVERIFY(f.offered());
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
}

void TestBackgroundChoice::otherColourCancelled()
{
    Fixture f(portrait());
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    const QImage before = f.photo()->image();
    f.colours()->setCurrentIndex(3);
    QVERIFY(f.press("CommandBackground"));
    QCOMPARE(f.fake->colourDialogs, 1);
    QVERIFY(!Navigator::instance().windowAs<ProgressWindow>(Role::Progress));
    QCOMPARE(f.photo()->image(), before);
    QVERIFY(!f.button("CommandUndoBackground")->isVisible());
}

// A turn after the replace makes the turned photo the one to work on: nothing to undo.
void TestBackgroundChoice::turnLetsTheKeptPhotoGo()
{
    Fixture f(portrait());
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    QVERIFY(f.press("CommandBackground"));
    QVERIFY(f.button("CommandUndoBackground")->isVisible());
    f.get<QLineEdit>("Text2")->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.photo()->image().size(), QSize(512, 512));
    QTRY_VERIFY_WITH_TIMEOUT(!f.button("CommandUndoBackground")->isVisible(), 20000);
}

// Turns after a replace are made from the photo with its new background.
void TestBackgroundChoice::turnKeepsTheNewBackground()
{
    Fixture f(portrait());
    QVERIFY(f.w);
    QTRY_VERIFY_WITH_TIMEOUT(f.offered(), 20000);
    QVERIFY(f.press("CommandBackground"));
    const QImage replaced = f.photo()->image().copy();
    QVERIFY(replaced != portrait());
    f.get<QLineEdit>("Text2")->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    QVERIFY(f.photo()->image() == replaced.transformed(QTransform().rotate(90)));
}

// A photo without a face: the button stays disabled and the note says why.
void TestBackgroundChoice::notOffered()
{
    QImage sky(600, 400, QImage::Format_RGB32);
    sky.fill(QColor(90, 140, 200));
    Fixture f(sky);
    QVERIFY(f.w);
    QTRY_COMPARE_WITH_TIMEOUT(f.note(), BackgroundChoice::kNoFace, 20000);
    QVERIFY(f.get("LabelBackground")->isVisible());
    QVERIFY(f.button("CommandBackground")->isVisible());
    QVERIFY(!f.button("CommandBackground")->isEnabled());
    // Leaving the step hides it all.
    QVERIFY(f.press("Command7"));
    QVERIFY(!f.button("CommandBackground")->isVisible());
    QVERIFY(!f.get("LabelBackground")->isVisible());
}

void TestBackgroundChoice::withoutModel()
{
    const QByteArray old = qgetenv("PICTRA_FACE_MODEL");
    qputenv("PICTRA_FACE_MODEL", QDir::temp().filePath(QStringLiteral("no-such-model.dat")).toLocal8Bit());
    {
        Fixture f(portrait());
        QVERIFY(f.w);
        QTRY_COMPARE_WITH_TIMEOUT(f.note(), BackgroundChoice::kNoModel, 20000);
        QVERIFY(!f.button("CommandBackground")->isEnabled());
    }
    qputenv("PICTRA_FACE_MODEL", old);
}

QTEST_MAIN(TestBackgroundChoice)
#include "test_backgroundchoice.moc"
