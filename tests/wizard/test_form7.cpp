#include "wizard/wizardwindow.h"

#include "app/background.h"
#include "app/mainwindow.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/thumbnails.h"
#include "wizard/angleinput.h"
#include "wizard/guidepicture.h"
#include "wizard/trimming.h"
#include "wizard/wizard.h"

#include "app/checkpanel.h"
#include "app/headsize.h"
#include "imaging/trimming.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using namespace pictra;
using pictra::wizard::WizardWindow;

namespace pictra::test {
// Readable failures of message comparisons.
char *toString(const FakePlatform::Shown &s)
{
    return QTest::toString((s.beep ? QStringLiteral("alert: ") : QStringLiteral("message: ")) + s.text);
}
} // namespace pictra::test

namespace {

const QString kReadFailed = QStringLiteral("画像ファイルの読込に失敗しました。");
const QString kShowFailed = QStringLiteral("画像の表示に失敗しました。");
const QString kSaveFailed = QStringLiteral("イメ－ジファイルの保存に失敗しました。");
const QString kNoAngle = QStringLiteral("角度が入力されていません");
const QString kSettingsFailed = QStringLiteral("設定の保存に失敗しました。");

// Every control of the window; the first four are shown in every step.
const QStringList kControls = {
    QStringLiteral("Ik5Disp1"), QStringLiteral("Label1"),   QStringLiteral("Label2"),   QStringLiteral("Label5"),
    QStringLiteral("Label3"),   QStringLiteral("Label4"),   QStringLiteral("Label6"),   QStringLiteral("Label7"),
    QStringLiteral("Text1(1)"), QStringLiteral("Text2"),    QStringLiteral("Image1"),   QStringLiteral("Image2"),
    QStringLiteral("Image3"),   QStringLiteral("Image4"),   QStringLiteral("Ik5Disp2"), QStringLiteral("Frame4"),
    QStringLiteral("Frame5"),   QStringLiteral("Frame6"),   QStringLiteral("Command1"), QStringLiteral("Command2"),
    QStringLiteral("Command3"), QStringLiteral("Command4"), QStringLiteral("Command5"), QStringLiteral("Command6"),
    QStringLiteral("Command7"), QStringLiteral("Command8"),
};

// A photo whose every pixel tells where it came from: red = x, green = y (mod 256).
QImage makePhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = qRgb(x & 0xff, y & 0xff, 0x40 + ((x + y) & 0x3f));
    }
    return image;
}

// Sees every event of the application while it lives.
class EventHook : public QObject
{
public:
    explicit EventHook(std::function<void(QObject *, QEvent *)> fn)
        : m_fn(std::move(fn))
    {
        qApp->installEventFilter(this);
    }
    ~EventHook() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        m_fn(watched, event);
        return false;
    }

private:
    std::function<void(QObject *, QEvent *)> m_fn;
};

QString setting(const char *key)
{
    return read_setting(kSectionAlbum, QString::fromLatin1(key));
}

// Stands in for the colour window.
class ColourStub : public AppWindow
{
    Q_OBJECT
public:
    ColourStub()
        : AppWindow(Role::Colour)
    {}
};

// One wizard in a fresh home with the real shell windows; messages are recorded.
class Fixture
{
public:
    Fixture()
    {
        registerAppWindows();
        wizard::registerWindows();
        Navigator::instance().registerWindow(Role::Colour, [] { return new ColourStub; });
        Navigator::instance().setQuitHandler([this] { ++quits; });
        QDir().mkpath(photoFolder());
        QDir().mkpath(workingFolder());
    }

    // The working image of title, stored as the current photo (as the main window leaves it).
    void storePhoto(const QImage &image, const QString &photoTitle = QStringLiteral("photo.png"))
    {
        title = photoTitle;
        QVERIFY(imaging::saveImage(image, working_image_path(title), 100).ok());
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/photos/") + title));
        test::changeSession([&](PhotoSession &session) { session.title = title; });
    }

    WizardWindow *open(int step)
    {
        test::changeSession([&](PhotoSession &session) { session.wizardEntry = test::wizardEntryOf(step); });
        w = Navigator::instance().windowAs<WizardWindow>(Role::Wizard);
        if (!w)
            w = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
        finishBackgroundWork();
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
    QPushButton *button(const char *name) const { return get<QPushButton>(QString::fromLatin1(name)); }
    QString text(const QString &name) const
    {
        if (auto *label = get<QLabel>(name))
            return label->text();
        if (auto *edit = get<QLineEdit>(name))
            return edit->text();
        if (auto *b = get<QPushButton>(name))
            return b->text();
        return QStringLiteral("<no such control>");
    }

    // Clicks a shown, enabled button as a user would; false when it cannot be clicked.
    bool press(const char *name)
    {
        QPushButton *b = button(name);
        if (!b || !b->isVisible() || !b->isEnabled())
            return false;
        QTest::mouseClick(b, Qt::LeftButton);
        // Loads, saves and turns finish on a worker.
        finishBackgroundWork();
        return true;
    }

    // Clicks the photo on the widget pixel that shows image pixel p; returns the pixel the
    // display's mapping gives for that widget pixel (its centre).
    QPoint clickPhoto(QPoint p)
    {
        imaging::ImageDisplay *d = photo();
        const QSizeF imageSize = d->hasImage() ? QSizeF(d->image().size()) : QSizeF(1, 1);
        const QPoint at = imaging::widgetPixelFor(p, imageSize, QSizeF(d->size()));
        QTest::mouseClick(d, Qt::LeftButton, {}, at);
        return imaging::widgetToImage(QPointF(at) + QPointF(0.5, 0.5), imageSize, QSizeF(d->size()));
    }

    // Names of the shown controls, in the order of kControls.
    QStringList visible() const
    {
        QStringList out;
        for (const QString &name : kControls) {
            QWidget *c = get(name);
            if (c && c->isVisibleTo(w))
                out << name;
        }
        return out;
    }

    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    QString title;
    WizardWindow *w = nullptr;
    int quits = 0;
};

} // namespace

class TestForm7 : public QObject
{
    Q_OBJECT

private slots:
    void steps_data();
    void steps();
    void clickStoresTheImagePixel();
    void previewIsTheCropOfTheShownPhoto();
    void largePreviewIsThePictureOfTheCrop();
    void confirmStepShowsTheChecks();
    void guideLinesStayOnThePreview();
    void turnedCanvasIsWarnedOf();
    void guideLinesMeetThePicture();

    void openingWithoutWorkingImage_data();
    void openingWithoutWorkingImage();
    void loadMakesTheWorkingImage();
    void loadCancelled();
    void loadUnreadableFile_data();
    void loadUnreadableFile();
    void sameFileNameFromAnotherFolder_data();
    void sameFileNameFromAnotherFolder();
    void loadWriteFails();
    void loadSaysWhenTheNameCannotBeUsed_data();
    void loadSaysWhenTheNameCannotBeUsed();
    void stopDuringLoad();
    void stopAtTheEndOfLoad();
    void closeDuringLoad();

    void turn_data();
    void turn();
    void turnWithoutPhoto();
    void turnsAddUpFromTheLoadedPhoto_data();
    void turnsAddUpFromTheLoadedPhoto();
    void turnsOutliveTheFiles_data();
    void turnsOutliveTheFiles();
    void turnTakesPhotoOver_data();
    void turnTakesPhotoOver();
    void saveFailsAfterTurn();
    void stopDuringTurn_data();
    void stopDuringTurn();
    void stopDuringLaterTurnsDecode();
    void stopAfterTurnEnded_data();
    void stopAfterTurnEnded();
    void nextSaveFails();
    void landmarkWriteFails();

    void trimWritesFiveSizesInOrder();
    void trimStopsOnWriteFailure();
    void chinNotBelowTheHeadIsRefused_data();
    void chinNotBelowTheHeadIsRefused();

    void nameStep_data();
    void nameStep();
    void typingReplacesThePlaceholder();
    void nameWriteFails();
    void colourHandOver();
    void closeBoxEndsTheApplication();
};

// The step machine: from an opening, a sequence of events; then the shown controls,
// texts, click count and stored landmarks. The photo (160 x 192) is drawn enlarged, so
// every pixel can be clicked exactly.
void TestForm7::steps_data()
{
    QTest::addColumn<int>("opening");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("instruction");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("wizardStep");
    QTest::addColumn<QStringList>("landmarks"); // head, hana, ago

    const QStringList load = {"Label3", "Command1", "Command2"};
    const QStringList adjust = {"Label4", "Label7", "Text2", "Command3", "Command7", "Command8"};
    const QStringList confirm = {"Image4", "Ik5Disp2", "Frame4", "Frame5", "Frame6", "Command4", "Command5"};
    const QString loadHeading = QStringLiteral("\u3000読込み設定");
    const QString loadInstruction =
        QStringLiteral("\u3000「読込み」ボタンをクリックして、画像ファイルの場所を指定して下さい。");
    const QStringList loadTexts = {
        QStringLiteral("Label3=  ＊表示されている画像でよければ「ＯＫ」をクリックして下さい"),
        QStringLiteral("Command1=OK"), QStringLiteral("Command2=読込み")};
    const QString adjustHeading = QStringLiteral("\u3000画像を調整します");
    const QString adjustInstruction = QStringLiteral("\u3000回転、色・明るさの調整を行ってください");
    const QStringList adjustTexts = {
        QStringLiteral("Label4=＊縦写真が横に表示されている場合は「回転」ボタンをクリックして下さい"),
        QStringLiteral("Command3=回転"),
        QStringLiteral("Label7=度"),
        QStringLiteral("Command8=色・明るさ"),
        QStringLiteral("Command7=次へ"),
        QStringLiteral("Text2=")};
    const QString marking = QStringLiteral("\u3000\u3000トリミング設定します");
    const QString confirmInstruction = QStringLiteral("  よろしければ「次へ」をクリックして下さい");
    const QStringList confirmTexts = {QStringLiteral("Command4=やり直し"), QStringLiteral("Command5=次へ")};
    const QStringList none = {"ERR", "ERR", "ERR"};
    const QStringList marked = {"20", "81", "150"};
    const QStringList toConfirm = {"OK", "next", "click:80,20", "click:81,100", "click:80,150"};

    QTest::newRow("opened from the main window")
        << 5 << QStringList() << load << loadHeading << loadInstruction << loadTexts << 5 << none;
    QTest::newRow("click in the load step")
        << 5 << QStringList{"click:10,10"} << load << loadHeading << loadInstruction << loadTexts << 5 << none;
    QTest::newRow("back from the colour window")
        << 4 << QStringList() << adjust << adjustHeading << adjustInstruction
        << (adjustTexts + QStringList{QStringLiteral("Label6=てっぺん")}) << 4 << none;
    QTest::newRow("OK") << 5 << QStringList{"OK"} << adjust << adjustHeading << adjustInstruction << adjustTexts << 5
                        << none;
    QTest::newRow("click in the adjust step") << 5 << QStringList{"OK", "click:10,10"} << adjust << adjustHeading
                                              << adjustInstruction << adjustTexts << 5 << none;
    QTest::newRow("head top by next") << 5 << QStringList{"OK", "next"} << QStringList{"Label6", "Image1"}
                                      << QStringLiteral("\u3000トリミング設定します")
                                      << QStringLiteral("\u3000頭のてっぺんをクリックして下さい")
                                      << QStringList{QStringLiteral("Label6=てっぺん")} << 0 << none;
    QTest::newRow("nose") << 5 << QStringList{"OK", "next", "click:80,20"} << QStringList{"Label6", "Image2"} << marking
                          << QStringLiteral("  鼻をクリックして下さい") << QStringList{QStringLiteral("Label6=鼻")} << 1
                          << QStringList{"20", "ERR", "ERR"};
    QTest::newRow("chin") << 5 << QStringList{"OK", "next", "click:80,20", "click:81,100"}
                          << QStringList{"Label6", "Image3"} << marking << QStringLiteral("  アゴをクリックして下さい")
                          << QStringList{QStringLiteral("Label6=アゴ")} << 2 << QStringList{"20", "81", "ERR"};
    QTest::newRow("confirm") << 5 << toConfirm << confirm << marking << confirmInstruction << confirmTexts << 3
                             << marked;
    QTest::newRow("click in the confirm step") << 5 << (toConfirm + QStringList{"click:5,5"}) << confirm << marking
                                               << confirmInstruction << confirmTexts << 3 << marked;
    QTest::newRow("redo") << 5 << (toConfirm + QStringList{"redo"}) << QStringList{"Label6", "Image1"} << marking
                          << QStringLiteral("\u3000\u3000頭のてっぺんをクリックして下さい")
                          << QStringList{QStringLiteral("Label6=てっぺん")} << 0 << marked;
    QTest::newRow("redo, then a head top")
        << 5 << (toConfirm + QStringList{"redo", "click:80,30"}) << QStringList{"Label6", "Image2"} << marking
        << QStringLiteral("  鼻をクリックして下さい") << QStringList{QStringLiteral("Label6=鼻")} << 1
        << QStringList{"30", "81", "150"};
    QTest::newRow("redo, then a new marking")
        << 5 << (toConfirm + QStringList{"redo", "click:80,30", "click:79,90", "click:80,140"}) << confirm << marking
        << confirmInstruction << confirmTexts << 3 << QStringList{"30", "79", "140"};
    QTest::newRow("name") << 5 << (toConfirm + QStringList{"trim"}) << QStringList{"Text1(1)", "Command6"}
                          << QStringLiteral("\u3000名前の記入") << QStringLiteral("\u3000名前を記入して下さい")
                          << QStringList{QStringLiteral("Command6=保存"), QStringLiteral("Text1(1)=未設定")} << 3
                          << marked;
    QTest::newRow("click in the name step")
        << 5 << (toConfirm + QStringList{"trim", "click:10,10"}) << QStringList{"Text1(1)", "Command6"}
        << QStringLiteral("\u3000名前の記入") << QStringLiteral("\u3000名前を記入して下さい")
        << QStringList{QStringLiteral("Command6=保存"), QStringLiteral("Text1(1)=未設定")} << 3 << marked;
}

void TestForm7::steps()
{
    QFETCH(int, opening);
    QFETCH(QStringList, events);
    QFETCH(QStringList, shown);
    QFETCH(QString, heading);
    QFETCH(QString, instruction);
    QFETCH(QStringList, texts);
    QFETCH(int, wizardStep);
    QFETCH(QStringList, landmarks);

    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    Navigator::instance().showWait();
    QVERIFY(f.open(opening));
    // Back from the colour window the wizard closes the wait notice itself; from the
    // main window the notice's own timer does.
    QCOMPARE(Navigator::instance().isLoaded(Role::Wait), opening != 4);

    const std::map<QString, const char *> buttons = {
        {"OK", "Command1"}, {"next", "Command7"}, {"redo", "Command4"}, {"trim", "Command5"}};
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("click:"))) {
            const QStringList xy = event.mid(6).split(u',');
            const QPoint p(xy[0].toInt(), xy[1].toInt());
            QCOMPARE(f.clickPhoto(p), p);
        } else {
            QVERIFY2(f.press(buttons.at(event)), qPrintable(event));
        }
    }

    QCOMPARE(
        f.visible(), QStringList({"Ik5Disp1", "Label1", "Label2", "Label5"}) + [&] {
            QStringList ordered;
            for (const QString &name : kControls)
                if (shown.contains(name))
                    ordered << name;
            return ordered;
        }());
    QCOMPARE(f.text(QStringLiteral("Label1")), heading);
    QCOMPARE(f.text(QStringLiteral("Label2")), instruction);
    for (const QString &t : texts) {
        const qsizetype eq = t.indexOf(u'=');
        QCOMPARE(f.text(t.left(eq)), t.mid(eq + 1));
    }
    // Codes 5 and 4: still as opened, before marking; 0..3: the clicks taken.
    if (wizardStep >= 4) {
        QCOMPARE(f.w->landmarkClicks(), -1);
        QCOMPARE(Navigator::instance().session().wizardEntry, test::wizardEntryOf(wizardStep));
    } else {
        QCOMPARE(f.w->landmarkClicks(), wizardStep);
    }
    QCOMPARE((QStringList{setting("head"), setting("hana"), setting("ago")}), landmarks);
    // Handed back in the session too: the windows after it take them from there.
    const Landmarks &handed = Navigator::instance().session().landmarks;
    const auto value = [](const std::optional<int> &v) { return v ? QString::number(*v) : QStringLiteral("ERR"); };
    QCOMPARE((QStringList{value(handed.head), value(handed.hana), value(handed.ago)}), landmarks);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    if (shown.contains(QStringLiteral("Command5")))
        QVERIFY(f.button("Command5")->isEnabled() && f.button("Command4")->isEnabled());
    if (shown.contains(QStringLiteral("Command6"))) {
        QVERIFY(!f.w->nameChangedSinceFilled());
        QCOMPARE(f.w->focusWidget(), f.get(QStringLiteral("Text1(1)")));
    }
}

// A photo 3000 pixels high is drawn reduced; a click on its lowest row still stores an
// image row near 2999, exactly the one the display maps the point to.
void TestForm7::clickStoresTheImagePixel()
{
    Fixture f;
    f.storePhoto(makePhoto(2000, 3000));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.w->landmarkClicks(), 0);

    const QPoint head = f.clickPhoto(QPoint(1000, 10));
    QVERIFY2(qAbs(head.y() - 10) <= 9, qPrintable(QString::number(head.y())));
    QCOMPARE(setting("head"), QString::number(head.y()));

    const QPoint nose = f.clickPhoto(QPoint(1234, 10));
    QVERIFY(qAbs(nose.x() - 1234) <= 9);
    QCOMPARE(setting("hana"), QString::number(nose.x()));
    QCOMPARE(setting("head"), QString::number(head.y()));

    // A click in the margin beside the photo, level with its lowest row, is stored as the
    // display reports it.
    imaging::ImageDisplay *d = f.photo();
    const QRectF drawn = imaging::fitRect(QSizeF(2000, 3000), QSizeF(d->size()));
    QVERIFY(drawn.left() >= 2);
    const QPoint margin(1, int(std::ceil(drawn.bottom())) - 1);
    QTest::mouseClick(d, Qt::LeftButton, {}, margin);
    const QPoint reported =
        imaging::widgetToImage(QPointF(margin) + QPointF(0.5, 0.5), QSizeF(2000, 3000), QSizeF(d->size()));
    QVERIFY(reported.x() < 0);
    QVERIFY2(qAbs(reported.y() - 2999) <= 9, qPrintable(QString::number(reported.y())));
    QCOMPARE(setting("ago"), QString::number(reported.y()));
    QCOMPARE(f.w->landmarkClicks(), 3);
}

// A preview crop of many megabytes is shown by its picture alone, that of the crop of
// the shown photo made whole; the sizes are cut from the photo as ever.
void TestForm7::largePreviewIsThePictureOfTheCrop()
{
    Fixture f;
    f.storePhoto(makePhoto(1600, 1920));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({800, 200});
    f.clickPhoto({810, 1000});
    f.clickPhoto({800, 1500});
    QVERIFY(f.preview()->hasImage());
    QVERIFY(f.preview()->image().isNull());
    const auto crop = imaging::cropRectangle(imaging::kPreviewTrim, setting("head").toDouble(),
                                             setting("hana").toDouble(), setting("ago").toDouble());
    const QSize size(std::abs(crop.right - crop.left), std::abs(crop.bottom - crop.top));
    QVERIFY(qint64(size.width()) * size.height() * 4 >= qint64(8) << 20);
    QCOMPARE(f.preview()->imageSize(), size);
    const imaging::Result<QImage> whole =
        imaging::cutPolygon(f.photo()->image(), crop.xs(), crop.ys(), imaging::kWhite);
    QVERIFY(whole);
    f.preview()->repaint();
    QCOMPARE(f.preview()->scaledPixmap().toImage().convertToFormat(QImage::Format_RGB32),
             imaging::scaleForDisplay(*whole, f.preview()->pixmapSizeFor(size)));

    QVERIFY(f.press("Command5"));
    QVERIFY(f.button("Command6")->isVisible());
    for (const QChar code : kSizeCodes)
        QVERIFY(QFile::exists(size_image_path(code, f.title)));
}

// The preview is the preview crop of the shown photo, white where it lies off the photo.
void TestForm7::previewIsTheCropOfTheShownPhoto()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});

    // Head 20, nose 81, chin 150: left -3, top -14, right 165, bottom 203.
    QVERIFY(f.preview()->hasImage());
    const QImage shown = f.preview()->image();
    QCOMPARE(shown.size(), QSize(168, 217));
    QCOMPARE(shown.pixel(0, 0), qRgb(255, 255, 255));
    QCOMPARE(shown.pixel(167, 216), qRgb(255, 255, 255));
    const QImage photo = f.photo()->image();
    for (const QPoint p : {QPoint(3, 14), QPoint(50, 60), QPoint(162, 205)})
        QCOMPARE(shown.pixel(p), photo.pixel(p - QPoint(3, 14)));
}

// Beside the preview: the checks of every size in mm on paper, with the warnings; the
// document chosen there is stored, judges the sizes and cuts them.
// The head-top and chin lines run across the guide picture and the preview and stop at
// the preview's right edge, short of the checks beside it.
void TestForm7::guideLinesStayOnThePreview()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    const QRect preview = f.preview()->geometry();
    const QRect checks = f.get(QStringLiteral("checkPanel"))->geometry();
    for (const char *name : {"Frame4", "Frame5"}) {
        QWidget *line = f.get(QString::fromLatin1(name));
        QVERIFY(line && line->isVisible());
        QCOMPARE(line->geometry().right(), preview.right());
        QVERIFY(!line->geometry().intersects(checks));
    }
}

// After a turn the white corners are no photo: a cut reaching them is warned of, in the
// confirm step and in the print window's checks, which read the outline kept beside the
// working image.
void TestForm7::turnedCanvasIsWarnedOf()
{
    Fixture f;
    f.storePhoto(makePhoto(400, 400));
    QVERIFY(f.open(4));
    f.get<QLineEdit>(QStringLiteral("Text2"))->setText(QStringLiteral("20"));
    QVERIFY(f.press("Command3"));
    const QSize canvas = f.photo()->image().size();
    QVERIFY(canvas.width() > 450);
    QVERIFY(f.press("Command7"));
    // A face in the middle, its 5 x 5 cut inside the turned image but over a white corner.
    const int cx = canvas.width() / 2;
    const int top = canvas.height() / 2 - 130;
    const int nose = top + 150, chin = top + 230;
    const imaging::CropRect crop = imaging::cropRectangle(imaging::kSizeTrims[0], top, cx, chin);
    QVERIFY2(crop.left >= 0 && crop.top >= 0 && crop.right <= canvas.width() && crop.bottom <= canvas.height(),
             qPrintable(QStringLiteral("%1 %2 %3 %4").arg(crop.left).arg(crop.top).arg(crop.right).arg(crop.bottom)));
    f.clickPhoto({cx, top});
    f.clickPhoto({cx, nose});
    f.clickPhoto({cx, chin});
    auto *panel = f.w->findChild<CheckPanel *>(QStringLiteral("checkPanel"));
    QVERIFY(panel && panel->isVisible());
    auto *margin = panel->findChild<QLabel *>(QStringLiteral("check_margin_mm_A"));
    QVERIFY(margin);
    const QString shown = QTextDocumentFragment::fromHtml(margin->text()).toPlainText() + margin->toolTip();
    QVERIFY2(shown.contains(QStringLiteral(" mm 白")), qPrintable(shown));
    const PhotoArea stored = storedPhotoArea(working_image_path(f.title), canvas);
    QCOMPARE(stored.outline.size(), 4);
}

void TestForm7::confirmStepShowsTheChecks()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    auto *panel = f.w->findChild<CheckPanel *>(QStringLiteral("checkPanel"));
    auto *choice = f.w->findChild<QComboBox *>(QStringLiteral("documentChoice"));
    QVERIFY(panel && choice);
    QVERIFY(f.press("Command7"));
    QVERIFY(!panel->isVisible());
    QVERIFY(!choice->isVisible());
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    QVERIFY(panel->isVisible());
    QVERIFY(choice->isVisible());
    QCOMPARE(choice->currentText(), QStringLiteral("一般"));
    const auto cell = [&](const char *name) {
        auto *label = panel->findChild<QLabel *>(QLatin1String("check_") + QLatin1String(name));
        return label ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() + u'|' + label->toolTip()
                     : QString();
    };
    // 4.5 x 3.5 of head 20, nose 81, chin 150: crop x -3..165, y -14..203 (217 px for 45 mm),
    // so the head prints 130 x 45 / 217 = 27.0 mm, the margin 34 x 45 / 217 = 7.1 mm, at
    // 122 ppi, with white 14, 11, 3 and 5 px beyond the photo's 160 x 192.
    QVERIFY2(cell("head_mm_B").startsWith(QStringLiteral("－ 27.0|")), qPrintable(cell("head_mm_B")));
    const QString margin = cell("margin_mm_B");
    for (const QString &part :
         {QStringLiteral("△ 7.1 ⚠|"), QStringLiteral("上 2.9 mm 白"), QStringLiteral("下 2.3 mm 白"),
          QStringLiteral("左 0."), QStringLiteral("右 1.0 mm 白")})
        QVERIFY2(margin.contains(part), qPrintable(margin));
    QVERIFY2(cell("resolution_ppi_B").startsWith(QStringLiteral("× 122|")), qPrintable(cell("resolution_ppi_B")));

    // The passport: 4.5 x 3.5 judged by its rule and cut to it, the choice kept once the
    // sizes are written for it.
    choice->setCurrentIndex(1);
    emit choice->activated(1);
    QCOMPARE(read_setting(QStringLiteral("album_options"), QStringLiteral("document")), kNotSet);
    QVERIFY2(cell("head_mm_B").startsWith(QStringLiteral("○ 34.0 (32.0–36.0)|")), qPrintable(cell("head_mm_B")));
    QVERIFY2(cell("head_mm_A").startsWith(QStringLiteral("－ ")), qPrintable(cell("head_mm_A")));
    QVERIFY(f.press("Command5"));
    QVERIFY(!panel->isVisible()); // the name step
    QCOMPARE(read_setting(QStringLiteral("album_options"), QStringLiteral("document")), QStringLiteral("passport"));
    // A wizard opened later starts with it.
    QCOMPARE(WizardWindow(OpenArgs()).document(), Document::Passport);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto r = wizard::cropRectangle(sizeTrim(i, Document::Passport), 20, 81, 150);
        auto written = imaging::loadImage(size_image_path(kSizeCodes[i], f.title));
        QVERIFY(written.ok());
        QCOMPARE(written->size(), QSize(r.right - r.left, r.bottom - r.top));
    }
    // B: top 20 - 130 x 4 / 34 = 4.71 -> 5, bottom 150 + 130 x 7 / 34 = 176.76 -> 177; A as
    // the general cut (67..484 scaled: head 20, chin 150 gives top 5.7 -> 6, bottom 186.4 -> 186).
    QCOMPARE(imaging::loadImage(size_image_path(u'B', f.title))->height(), 172);
    QCOMPARE(imaging::loadImage(size_image_path(u'A', f.title))->height(), 180);
}

// The head-top and chin lines of the trimming guide picture meet the black guide lines.
void TestForm7::guideLinesMeetThePicture()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});

    QWidget *picture = f.get(QStringLiteral("Image4"));
    QVERIFY(picture && picture->isVisible());
    const QImage drawn = picture->grab().toImage();
    const auto darkRowNear = [&](int y) {
        for (int row = y - 1; row <= y + 1; ++row) {
            if (row < 0 || row >= drawn.height())
                continue;
            int dark = 0;
            for (int x = 0; x < drawn.width(); ++x)
                dark += qGray(drawn.pixel(x, row)) < 64 ? 1 : 0;
            if (dark > drawn.width() * 3 / 4)
                return true;
        }
        return false;
    };
    for (const char *line : {"Frame5", "Frame4"}) {
        QWidget *frame = f.get(QString::fromLatin1(line));
        QVERIFY(frame && frame->isVisible());
        QVERIFY2(darkRowNear(frame->y() - picture->y()), line);
    }
    const int centre = f.get(QStringLiteral("Frame6"))->x() - picture->x();
    QVERIFY(centre > picture->width()); // beside the picture, over the preview
    QWidget *preview = f.preview();
    QVERIFY(qAbs(f.get(QStringLiteral("Frame6"))->x() - (preview->x() + preview->width() / 2)) <= 1);
}

void TestForm7::openingWithoutWorkingImage_data()
{
    QTest::addColumn<int>("opening");
    QTest::addColumn<bool>("titleStored");
    QTest::addColumn<bool>("messages");
    // Nothing was ever loaded, so nothing failed.
    QTest::newRow("first use") << 5 << false << false;
    QTest::newRow("first use, back from the colour window") << 4 << false << false;
    QTest::newRow("working image deleted") << 5 << true << true;
    QTest::newRow("back from the colour window") << 4 << true << true;
}

// The load step with an empty display, both messages unless nothing was ever loaded,
// and "読込み" still works.
void TestForm7::openingWithoutWorkingImage()
{
    QFETCH(int, opening);
    QFETCH(bool, titleStored);
    QFETCH(bool, messages);

    Fixture f;
    if (titleStored) {
        f.storePhoto(makePhoto(64, 64));
        QVERIFY(QFile::remove(working_image_path(f.title)));
    }
    QVERIFY(f.open(opening));
    if (messages)
        QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kReadFailed}, {true, kShowFailed}}));
    else
        QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(!f.photo()->hasImage());
    QCOMPARE(f.visible(), (QStringList{"Ik5Disp1", "Label1", "Label2", "Label5", "Label3", "Command1", "Command2"}));
    QCOMPARE(Navigator::instance().session().wizardEntry, test::wizardEntryOf(opening));

    f.fake->clear();
    f.fake->fileAnswers.push_back(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QVERIFY(f.press("Command2"));
    QVERIFY(f.photo()->hasImage());
    QCOMPARE(setting("title"), QStringLiteral("portrait-astronaut.png"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
}

// The chosen photo is copied to the working folder under its own name; "file" holds the
// full path, "title" the name, and the source is left alone.
void TestForm7::loadMakesTheWorkingImage()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64), QStringLiteral("old.png"));
    QVERIFY(f.open(5));

    const QString source = f.env.home() + QStringLiteral("/Pictures/img001.png");
    QDir().mkpath(f.env.home() + QStringLiteral("/Pictures"));
    const QImage chosen = makePhoto(300, 200);
    QVERIFY(imaging::saveImage(chosen, source, 100).ok());
    const QByteArray sourceBytes = [&] {
        QFile file(source);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    f.fake->fileAnswers.push_back(source);
    QVERIFY(f.press("Command2"));

    QCOMPARE(f.fake->fileDialogs, 1);
    QCOMPARE(f.fake->lastFilter, imaging::photoFileFilter());
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.photo()->image(), chosen);
    QCOMPARE(setting("file"), source);
    QCOMPARE(setting("title"), QStringLiteral("img001.png"));
    // The source it was made from, in the section named as stored files have it.
    QCOMPARE(read_setting(QStringLiteral("album_source"), working_image_path(QStringLiteral("img001.png"))), source);
    QCOMPARE(Navigator::instance().session().title, QStringLiteral("img001.png"));
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(),
             working_image_path(QStringLiteral("img001.png")));
    auto working = imaging::loadImage(working_image_path(QStringLiteral("img001.png")));
    QVERIFY(working.ok());
    QCOMPARE(*working, chosen);
    // Its thumbnail, for the main window, is the photo itself at this size.
    const auto thumbnail = imaging::loadThumbnail(working_image_path(QStringLiteral("img001.png")), QSize(300, 200));
    QVERIFY(thumbnail);
    QCOMPARE(*thumbnail, chosen.convertToFormat(QImage::Format_RGB32));
    QFile file(source);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), sourceBytes);
    // The progress window was up during the load only.
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
    // Still the load step.
    QVERIFY(f.button("Command2")->isVisible());

    // A turn then writes the working image, never the source.
    QVERIFY(f.press("Command1"));
    f.get<QLineEdit>(QStringLiteral("Text2"))->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.photo()->image().size(), QSize(200, 300));
    QVERIFY(file.seek(0));
    QCOMPARE(file.readAll(), sourceBytes);
    auto turned = imaging::loadImage(working_image_path(QStringLiteral("img001.png")));
    QVERIFY(turned.ok());
    QCOMPARE(turned->size(), QSize(200, 300));
    const auto turnedThumbnail =
        imaging::loadThumbnail(working_image_path(QStringLiteral("img001.png")), QSize(200, 300));
    QVERIFY(turnedThumbnail);
    QCOMPARE(turnedThumbnail->size(), QSize(200, 300));
}

// A cancelled dialog changes nothing: the photo stays shown and is the one to go on with.
void TestForm7::loadCancelled()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    QVERIFY(f.photo()->hasImage());
    const QImage shown = f.photo()->image();
    const QStringList loadStep = f.visible();
    QVERIFY(f.press("Command2"));
    QCOMPARE(f.fake->fileDialogs, 1);
    QVERIFY(f.photo()->hasImage());
    QCOMPARE(f.photo()->image(), shown);
    QCOMPARE(f.visible(), loadStep);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(setting("title"), f.title);
    QCOMPARE(setting("file"), QStringLiteral("/photos/") + f.title);
    QCOMPARE(Navigator::instance().session().title, f.title);
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));

    // "OK" and "次へ" go on with it: it is saved again as the working image.
    QVERIFY(f.press("Command1"));
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.photo()->hasImage());
    QCOMPARE(imaging::loadImage(working_image_path(f.title))->size(), shown.size());
}

void TestForm7::loadUnreadableFile_data()
{
    QTest::addColumn<QString>("file"); // in tests/data; empty: bytes that are no picture
    QTest::newRow("not a picture") << QString();
    QTest::newRow("FlashPix") << "flashpix.fpx";
}

// The read-failure message; nothing is written or stored and the previous photo stays
// the current one, shown.
void TestForm7::loadUnreadableFile()
{
    QFETCH(QString, file);
    Fixture f;
    const QImage previous = makePhoto(64, 64);
    f.storePhoto(previous);
    QVERIFY(f.open(5));
    QString chosen = f.env.home() + QStringLiteral("/broken.jpg");
    if (file.isEmpty()) {
        QFile broken(chosen);
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture at all");
    } else {
        chosen = test::TestEnvironment::data(file);
    }
    f.fake->fileAnswers.push_back(chosen);
    QVERIFY(f.press("Command2"));

    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kReadFailed}}));
    QVERIFY(f.photo()->hasImage());
    QCOMPARE(f.photo()->image().pixel(10, 20), previous.pixel(10, 20));
    QCOMPARE(setting("title"), f.title);
    QCOMPARE(setting("file"), QStringLiteral("/photos/") + f.title);
    QCOMPARE(Navigator::instance().session().title, f.title);
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), working_image_path(f.title));
    QVERIFY(!QFile::exists(working_image_path(title_of(chosen))));
}

void TestForm7::loadSaysWhenTheNameCannotBeUsed_data()
{
    QTest::addColumn<QString>("name"); // of the photo chosen
    QTest::addColumn<QString>("message"); // part of the message; empty: loads
    // Its size images' names, one letter longer, are the longest a folder takes.
    QTest::newRow("254 bytes") << QString(250, u'a') + QStringLiteral(".png") << QString();
    QTest::newRow("255 bytes") << QString(251, u'a') + QStringLiteral(".png") << QStringLiteral("長すぎる");
    // Three bytes a letter.
    QTest::newRow("255 bytes of Japanese")
        << QString(83, u'写') + QStringLiteral("ab.png") << QStringLiteral("長すぎる");
    QTest::newRow("newline") << QStringLiteral("two\nlines.png") << QStringLiteral("制御文字");
    QTest::newRow("tab") << QStringLiteral("a\tb.png") << QStringLiteral("制御文字");
}

// A photo whose sizes could never be stored, or would be stored under "ERR", is refused
// with a message before anything is loaded or written.
void TestForm7::loadSaysWhenTheNameCannotBeUsed()
{
    QFETCH(QString, name);
    QFETCH(QString, message);
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    const QString source = f.env.home() + u'/' + name;
    QVERIFY(imaging::saveImage(makePhoto(120, 80), source, 100).ok());
    f.fake->fileAnswers.push_back(source);
    QVERIFY(f.press("Command2"));

    const QStringList workingBefore = {f.title};
    if (message.isEmpty()) {
        QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
        QCOMPARE(setting("title"), name);
        // And its sizes can be written.
        QVERIFY(imaging::saveImage(makePhoto(20, 20), size_image_path(u'A', name), 90).ok());
        return;
    }
    QCOMPARE(f.fake->shown.size(), 1);
    QVERIFY(!f.fake->shown.first().beep);
    QVERIFY2(f.fake->shown.first().text.contains(message), qPrintable(f.fake->shown.first().text));
    QCOMPARE(setting("title"), f.title);
    QCOMPARE(Navigator::instance().session().title, f.title);
    QCOMPARE(QDir(workingFolder()).entryList(QDir::Files), workingBefore);
    QVERIFY(!QFile::exists(working_image_path(QStringLiteral("ERR"))));
    QVERIFY(f.photo()->hasImage());
}

void TestForm7::loadWriteFails()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    QVERIFY(QDir(workingFolder()).removeRecursively());
    f.fake->fileAnswers.push_back(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QVERIFY(f.press("Command2"));

    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSaveFailed}}));
    QCOMPARE(setting("title"), f.title);
    QCOMPARE(setting("file"), QStringLiteral("/photos/") + f.title);
    // Everything stays on the previous photo: its values, and the display shows it.
    QCOMPARE(Navigator::instance().session().title, f.title);
    QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), working_image_path(f.title));
    QCOMPARE(f.photo()->image().size(), QSize(64, 64));

    // Carrying on cuts the sizes of the previous photo, from that photo.
    QVERIFY(QDir().mkpath(workingFolder()));
    QVERIFY(f.press("Command1"));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({32, 10});
    f.clickPhoto({32, 30});
    f.clickPhoto({32, 50});
    QVERIFY(f.press("Command5"));
    QCOMPARE(f.fake->shown.size(), 1);
    QVERIFY(QFile::exists(size_image_path(u'A', f.title)));
    QVERIFY(!QFile::exists(size_image_path(u'A', QStringLiteral("portrait-astronaut.png"))));
    QCOMPARE(imaging::loadImage(working_image_path(f.title))->size(), QSize(64, 64));
}

// "中止" pressed while the photo loads: the load stops without a message, nothing is
// written or stored and the previous photo stays shown. Wizard buttons pressed meanwhile
// do nothing.
void TestForm7::stopDuringLoad()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    const QString big = f.env.home() + QStringLiteral("/big.jpg");
    QVERIFY(imaging::saveImage(makePhoto(4000, 3000), big, 90).ok());
    f.fake->fileAnswers.push_back(big);
    f.fake->fileAnswers.push_back(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));

    bool pressed = false;
    QString percentAtStop;
    // Pressed once the load reports progress.
    std::function<void()> tryStop;
    tryStop = [&] {
        auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
        if (!progress || pressed)
            return;
        if (progress->percentText() == QLatin1String("Label1")) {
            QTimer::singleShot(0, f.w, tryStop);
            return;
        }
        percentAtStop = progress->percentText();
        // Clicked without waiting for the load, which is still running.
        QTest::mouseClick(f.button("Command1"), Qt::LeftButton); // "OK": ignored while loading
        QTest::mouseClick(f.button("Command2"), Qt::LeftButton); // a second "読込み": ignored
        QTest::mouseClick(progress->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
        pressed = true;
    };
    QObject::connect(&Navigator::instance(), &Navigator::windowOpened, f.w, [&](Role role) {
        if (role == Role::Progress)
            QTimer::singleShot(0, f.w, tryStop);
    });
    QVERIFY(f.press("Command2"));

    QVERIFY(pressed);
    QVERIFY2(percentAtStop != QStringLiteral("Label1"), qPrintable(percentAtStop));
    QCOMPARE(f.fake->fileDialogs, 1);
    QCOMPARE(f.photo()->image().size(), QSize(64, 64));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(setting("title"), f.title);
    QCOMPARE(Navigator::instance().session().title, f.title);
    QVERIFY(!QFile::exists(working_image_path(QStringLiteral("big.jpg"))));
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
    QVERIFY(f.button("Command2")->isVisible()); // still the load step

    // The next load is not stopped.
    QVERIFY(f.press("Command2"));
    QCOMPARE(f.fake->fileDialogs, 2);
    QVERIFY(f.photo()->hasImage());
    QCOMPARE(setting("title"), QStringLiteral("portrait-astronaut.png"));
}

// "中止" pressed as the progress window shows 100, after the load has ended but before its
// result reached the wizard: still a stop, and the new photo is neither shown nor stored.
void TestForm7::stopAtTheEndOfLoad()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    f.fake->fileAnswers.push_back(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));

    // The last report is posted before the load's end, so its paint comes first.
    bool pressed = false;
    EventHook onPaint([&](QObject *watched, QEvent *event) {
        auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
        if (pressed || !progress || event->type() != QEvent::Paint || progress->percentText() != QLatin1String("100")
            || watched != progress->findChild<QWidget *>(QStringLiteral("Label1")))
            return;
        pressed = true;
        QTest::mouseClick(progress->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
    });
    QVERIFY(f.press("Command2"));

    QVERIFY(pressed);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.photo()->image().size(), QSize(64, 64));
    QCOMPARE(setting("title"), f.title);
    QVERIFY(!QFile::exists(working_image_path(QStringLiteral("portrait-astronaut.png"))));
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
}

// The close box while a photo loads stops the load; the window closes once it has
// returned, without the save message, and the application ends.
void TestForm7::closeDuringLoad()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(5));
    const QString big = f.env.home() + QStringLiteral("/big.jpg");
    QVERIFY(imaging::saveImage(makePhoto(3000, 2000), big, 90).ok());
    f.fake->fileAnswers.push_back(big);

    QPointer<WizardWindow> wizard = f.w;
    bool stillOpenAfterClose = false;
    QObject::connect(&Navigator::instance(), &Navigator::windowOpened, f.w, [&](Role role) {
        if (role == Role::Progress)
            QTimer::singleShot(0, f.w, [&] {
                wizard->close();
                stillOpenAfterClose = Navigator::instance().isLoaded(Role::Wizard);
            });
    });
    QVERIFY(f.press("Command2"));

    QVERIFY(stillOpenAfterClose);
    QTRY_VERIFY(wizard.isNull());
    QTRY_COMPARE(f.quits, 1);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(setting("title"), f.title);
}

void TestForm7::turn_data()
{
    QTest::addColumn<QString>("angle");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("cornerGoesTo"); // where the photo's top-left pixel ends up
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("saved");

    const QStringList none;
    QTest::newRow("90 turns clockwise") << QStringLiteral("90") << QSize(100, 160) << QPoint(99, 0) << none << true;
    QTest::newRow("-90 turns counter-clockwise")
        << QStringLiteral("-90") << QSize(100, 160) << QPoint(0, 159) << none << true;
    QTest::newRow("full-width 180") << QStringLiteral("１８０") << QSize(160, 100) << QPoint(159, 99) << none << true;
    QTest::newRow("0") << QStringLiteral("0") << QSize(160, 100) << QPoint(0, 0) << none << true;
    // The empty box: the message, then the turn runs with 0 and the photo is saved again.
    QTest::newRow("empty") << QString() << QSize(160, 100) << QPoint(0, 0) << QStringList{kNoAngle} << true;
    // Anything else: the message and no turn.
    QTest::newRow("junk") << QStringLiteral("abc") << QSize(160, 100) << QPoint(0, 0) << QStringList{kNoAngle} << false;
    QTest::newRow("out of range") << QStringLiteral("99999999") << QSize(160, 100) << QPoint(0, 0)
                                  << QStringList{kNoAngle} << false;
}

void TestForm7::turn()
{
    QFETCH(QString, angle);
    QFETCH(QSize, size);
    QFETCH(QPoint, cornerGoesTo);
    QFETCH(QStringList, messages);
    QFETCH(bool, saved);

    Fixture f;
    QImage photo = makePhoto(160, 100);
    photo.setPixel(0, 0, qRgb(255, 0, 255));
    f.storePhoto(photo);
    QVERIFY(f.open(4));
    QVERIFY(QFile::remove(working_image_path(f.title)));
    f.get<QLineEdit>(QStringLiteral("Text2"))->setText(angle);
    QVERIFY(f.press("Command3"));

    QCOMPARE(f.fake->texts(), messages);
    for (const auto &shown : f.fake->shown)
        QVERIFY(!shown.beep);
    const QImage turned = f.photo()->image();
    QCOMPARE(turned.size(), size);
    QCOMPARE(turned.pixel(cornerGoesTo), qRgb(255, 0, 255));
    QCOMPARE(QFile::exists(working_image_path(f.title)), saved);
    if (saved) {
        auto written = imaging::loadImage(working_image_path(f.title));
        QVERIFY(written.ok());
        QCOMPARE(*written, turned);
    }
    // Still the adjust step; the box keeps its text.
    QVERIFY(f.button("Command3")->isVisible());
    QCOMPARE(f.text(QStringLiteral("Text2")), angle);
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
}

void TestForm7::turnsAddUpFromTheLoadedPhoto_data()
{
    QTest::addColumn<QStringList>("angles"); // typed one after the other
    QTest::addColumn<QString>("total"); // the one turn of the loaded photo they make
    QTest::newRow("back to nothing") << QStringList{"-3.2", "-3.2", "6.4"} << "0";
    QTest::newRow("four quarter turns") << QStringList{"90", "90", "90", "90"} << "0";
    QTest::newRow("two small turns") << QStringList{"10", "20"} << "30";
    QTest::newRow("past a full turn") << QStringList{"350", "20"} << "370";
}

// Each turn is made from the photo as loaded by the sum of the turns so far: it is
// resampled once, and turns that add up to nothing give the loaded photo back.
void TestForm7::turnsAddUpFromTheLoadedPhoto()
{
    QFETCH(QStringList, angles);
    QFETCH(QString, total);
    Fixture f;
    f.storePhoto(makePhoto(512, 512));
    QVERIFY(f.open(4));
    const QImage loaded = f.photo()->image().copy();
    for (const QString &angle : angles) {
        f.get<QLineEdit>(QStringLiteral("Text2"))->setText(angle);
        QVERIFY(f.press("Command3"));
    }
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    const int hundredths = wizard::AngleInput::parse(total).hundredths;
    const QImage expected = hundredths == 0 ? loaded : *imaging::rotate(loaded, hundredths);
    QCOMPARE(f.photo()->image().size(), expected.size());
    QVERIFY(f.photo()->image() == expected);
}

void TestForm7::turnsOutliveTheFiles_data()
{
    QTest::addColumn<bool>("loaded"); // by "読込み"; else the working image shown at opening
    QTest::newRow("working image shown at opening") << false;
    QTest::newRow("photo loaded") << true;
}

// Later turns are made from the photo as it was read, whatever happens to its files
// meanwhile: the first turn writes the working image again, and the source may be
// replaced by another photo. A JPEG: its pixels come from decoding.
void TestForm7::turnsOutliveTheFiles()
{
    QFETCH(bool, loaded);
    Fixture f;
    const QString source = f.env.home() + QStringLiteral("/Pictures/img002.jpg");
    if (loaded) {
        QVERIFY(f.open(5));
        QDir().mkpath(f.env.home() + QStringLiteral("/Pictures"));
        QVERIFY(imaging::saveImage(makePhoto(300, 200), source, 90).ok());
        f.fake->fileAnswers.push_back(source);
        QVERIFY(f.press("Command2"));
        QVERIFY(f.press("Command1"));
    } else {
        f.storePhoto(makePhoto(300, 200), QStringLiteral("img002.jpg"));
        QVERIFY(f.open(4));
    }
    const QImage photo = f.photo()->image().copy();
    QCOMPARE(photo.size(), QSize(300, 200));

    auto *angle = f.get<QLineEdit>(QStringLiteral("Text2"));
    angle->setText(QStringLiteral("10"));
    QVERIFY(f.press("Command3"));
    // Another photo in place of both files.
    const QImage other = makePhoto(200, 300).mirrored(true, false);
    QVERIFY(imaging::saveImage(other, working_image_path(QStringLiteral("img002.jpg")), 90).ok());
    if (loaded)
        QVERIFY(imaging::saveImage(other, source, 90).ok());

    angle->setText(QStringLiteral("-10"));
    QVERIFY(f.press("Command3"));
    QVERIFY(f.photo()->image() == photo);
    angle->setText(QStringLiteral("-90"));
    QVERIFY(f.press("Command3"));
    const auto turnedBy = [&](const char *degrees) {
        return *imaging::rotate(photo, wizard::AngleInput::parse(QString::fromLatin1(degrees)).hundredths);
    };
    QVERIFY(f.photo()->image() == turnedBy("-90"));
    angle->setText(QStringLiteral("5"));
    QVERIFY(f.press("Command3"));
    QVERIFY(f.photo()->image() == turnedBy("-85"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
}

void TestForm7::turnTakesPhotoOver_data()
{
    QTest::addColumn<QSize>("photoSize");
    QTest::addColumn<QString>("angle");
    QTest::addColumn<bool>("turns");
    // 12 MB: the photo in memory of its own, whose rows the turn gives back as it goes.
    QTest::newRow("7 degrees") << QSize(2000, 1500) << QStringLiteral("7") << true;
    QTest::newRow("-7 degrees") << QSize(2000, 1500) << QStringLiteral("-7") << true;
    // About 21000 x 21000 pixels: too large, so the photo comes back as it was.
    QTest::newRow("result too large") << QSize(30000, 2) << QStringLiteral("45") << false;
}

// The turn takes the photo from the display and leaves its pixels whole until they
// are no longer read; a turn that fails gives it back.
void TestForm7::turnTakesPhotoOver()
{
    QFETCH(QSize, photoSize);
    QFETCH(QString, angle);
    QFETCH(bool, turns);

    Fixture f;
    f.storePhoto(makePhoto(photoSize.width(), photoSize.height()));
    QVERIFY(f.open(4));
    const QImage before = f.photo()->image().copy();
    QCOMPARE(before.size(), photoSize);
    const QImage expected = turns ? *imaging::rotate(before, wizard::AngleInput::parse(angle).hundredths) : before;
    QVERIFY(QFile::remove(working_image_path(f.title)));
    f.fake->clear();
    f.get<QLineEdit>(QStringLiteral("Text2"))->setText(angle);
    QVERIFY(f.press("Command3"));

    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.photo()->image() == expected);
    QCOMPARE(f.photo()->imageSize(), expected.size());
    QCOMPARE(QFile::exists(working_image_path(f.title)), turns);
    QVERIFY(f.button("Command3")->isVisible());
    QVERIFY(f.button("Command3")->isEnabled());
}

// "OK" with an empty display: "回転" does nothing at all and "次へ" fails with the save message.
void TestForm7::turnWithoutPhoto()
{
    Fixture f;
    QVERIFY(f.open(5));
    f.fake->clear();
    QVERIFY(f.press("Command1"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSaveFailed}}));
    QVERIFY(f.button("Command7")->isVisible());
    QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::FromMain);
    QCOMPARE(f.w->landmarkClicks(), -1);
}

// A failed save after a turn disables "色・明るさ"; the next "回転" enables it before
// anything else happens, even when that turn is refused.
void TestForm7::stopDuringTurn_data()
{
    QTest::addColumn<int>("before"); // degrees turned first; 0 none
    QTest::addColumn<int>("angle"); // the stopped turn, in degrees
    QTest::addColumn<int>("after"); // the turn after it
    // The first turn is made on the shown photo, later ones from the photo's bytes.
    QTest::newRow("first turn") << 0 << 7 << 90;
    QTest::newRow("first quarter turn") << 0 << -90 << 90;
    QTest::newRow("later turn") << 180 << 7 << -90;
}

// "中止" pressed while a turn runs: the shown photo stays as it was, pixel for pixel,
// nothing is written, and the next turn adds to the turns before the stopped one.
void TestForm7::stopDuringTurn()
{
    QFETCH(int, before);
    QFETCH(int, angle);
    QFETCH(int, after);
    Fixture f;
    f.storePhoto(makePhoto(4000, 3000));
    QVERIFY(f.open(4));
    const QImage loaded = f.photo()->image().copy();
    auto *angleBox = f.get<QLineEdit>(QStringLiteral("Text2"));
    if (before != 0) {
        angleBox->setText(QString::number(before));
        QVERIFY(f.press("Command3"));
    }
    const QImage shown = f.photo()->image().copy();
    QFile stored(working_image_path(f.title));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray storedBytes = stored.readAll();
    stored.close();

    bool pressed = false;
    QObject::connect(&Navigator::instance(), &Navigator::windowOpened, f.w, [&](Role role) {
        if (role != Role::Progress)
            return;
        QTimer::singleShot(0, f.w, [&] {
            auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
            if (!progress || pressed)
                return;
            pressed = true;
            QTest::mouseClick(progress->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
        });
    });
    angleBox->setText(QString::number(angle));
    QVERIFY(f.press("Command3"));

    QVERIFY(pressed);
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.photo()->image().size(), shown.size());
    QVERIFY(f.photo()->image() == shown);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), storedBytes);
    stored.close();
    QVERIFY(f.button("Command3")->isVisible()); // still the adjust step

    // The stopped turn counts for nothing, and the next one is not stopped.
    angleBox->setText(QString::number(after));
    QVERIFY(f.press("Command3"));
    // Degrees clockwise on screen; the turns count counter-clockwise.
    const imaging::Result<QImage> expected = imaging::rotate(loaded, -(before + after) * 100);
    QVERIFY(expected.ok());
    QCOMPARE(f.photo()->image().size(), expected->size());
    QVERIFY(f.photo()->image() == *expected);
}

// "中止" while a later turn decodes the photo's bytes: the decode is given the turn's stop
// and ends there, and the shown photo stays as it was.
void TestForm7::stopDuringLaterTurnsDecode()
{
    Fixture f;
    f.storePhoto(makePhoto(400, 300));
    QVERIFY(f.open(4));
    auto *angleBox = f.get<QLineEdit>(QStringLiteral("Text2"));
    angleBox->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    const QImage shown = f.photo()->image().copy();
    QFile stored(working_image_path(f.title));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray storedBytes = stored.readAll();
    stored.close();

    // The first decode (the turn's) holds until its stop is asked for; the shown photo
    // made again after it decodes as usual.
    std::atomic<int> decodes = 0;
    std::atomic<bool> decoding = false;
    std::atomic<bool> sawStop = false;
    f.w->setTurnDecoder([&](const QByteArray &bytes, const imaging::StopToken &stop) -> imaging::Result<QImage> {
        if (decodes++ == 0) {
            decoding = true;
            const QDeadlineTimer deadline(10000);
            while (!stop.stopRequested() && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStop = stop.stopRequested();
            return imaging::Failure{QStringLiteral("aborted")};
        }
        return imaging::FileControl().loadBytes(bytes);
    });
    // Pressed once the decode has started.
    bool pressed = false;
    std::function<void()> tryStop;
    tryStop = [&] {
        auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
        if (!progress || pressed)
            return;
        if (!decoding) {
            QTimer::singleShot(1, f.w, tryStop);
            return;
        }
        pressed = true;
        progress->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    };
    QObject::connect(&Navigator::instance(), &Navigator::windowOpened, f.w, [&](Role role) {
        if (role == Role::Progress)
            QTimer::singleShot(0, f.w, tryStop);
    });
    angleBox->setText(QStringLiteral("7"));
    QVERIFY(f.press("Command3"));

    QVERIFY(pressed);
    QVERIFY(sawStop);
    QCOMPARE(decodes.load(), 2);
    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.photo()->image().size(), shown.size());
    QVERIFY(f.photo()->image() == shown);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), storedBytes);
}

void TestForm7::stopAfterTurnEnded_data()
{
    QTest::addColumn<int>("before"); // degrees turned first; 0 none
    QTest::newRow("first turn") << 0;
    QTest::newRow("later turn") << 180;
}

// "中止" pressed after the turn's work has ended but before its result reached the
// wizard: still a stop. The turned photo is neither shown nor written, and the photo
// shown before comes back pixel for pixel.
void TestForm7::stopAfterTurnEnded()
{
    QFETCH(int, before);
    Fixture f;
    f.storePhoto(makePhoto(400, 300));
    QVERIFY(f.open(4));
    auto *angleBox = f.get<QLineEdit>(QStringLiteral("Text2"));
    if (before != 0) {
        angleBox->setText(QString::number(before));
        QVERIFY(f.press("Command3"));
    }
    const QImage shown = f.photo()->image().copy();
    QFile stored(working_image_path(f.title));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    const QByteArray storedBytes = stored.readAll();
    stored.close();

    angleBox->setText(QStringLiteral("7"));
    // The turn is queued; its result waits for this thread's event loop.
    QTest::mouseClick(f.button("Command3"), Qt::LeftButton);
    auto *progress = Navigator::instance().windowAs<ProgressWindow>(Role::Progress);
    QVERIFY(progress);
    QThreadPool::globalInstance()->waitForDone();
    progress->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    finishBackgroundWork();

    QVERIFY(!Navigator::instance().isLoaded(Role::Progress));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.photo()->image().size(), shown.size());
    QVERIFY(f.photo()->image() == shown);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), storedBytes);
    stored.close();
    QVERIFY(f.button("Command3")->isVisible()); // still the adjust step

    // The stopped turn counts for nothing.
    angleBox->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.photo()->image().size(), imaging::rotate(shown, -9000)->size());
}

void TestForm7::saveFailsAfterTurn()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 100));
    QVERIFY(f.open(4));
    QVERIFY(QDir(workingFolder()).removeRecursively());
    auto *angle = f.get<QLineEdit>(QStringLiteral("Text2"));
    angle->setText(QStringLiteral("90"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSaveFailed}}));
    QCOMPARE(f.photo()->image().size(), QSize(100, 160)); // turned, shown, not stored
    QVERIFY(!f.button("Command8")->isEnabled());

    f.fake->clear();
    angle->setText(QStringLiteral("abc"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{false, kNoAngle}}));
    QVERIFY(f.button("Command8")->isEnabled());

    f.fake->clear();
    QVERIFY(QDir().mkpath(workingFolder()));
    angle->setText(QStringLiteral("-90"));
    QVERIFY(f.press("Command3"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.button("Command8")->isEnabled());
    QVERIFY(QFile::exists(working_image_path(f.title)));
}

void TestForm7::nextSaveFails()
{
    Fixture f;
    f.storePhoto(makePhoto(64, 64));
    QVERIFY(f.open(4));
    QVERIFY(QDir(workingFolder()).removeRecursively());
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSaveFailed}}));
    QVERIFY(f.button("Command7")->isVisible());
    QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::BackFromColour);
    QCOMPARE(f.w->landmarkClicks(), -1);

    QVERIFY(QDir().mkpath(workingFolder()));
    QVERIFY(f.press("Command7"));
    QCOMPARE(f.w->landmarkClicks(), 0);
    QVERIFY(QFile::exists(working_image_path(f.title)));
}

// A landmark that cannot be stored is not lost silently: the alert, and the step stays.
void TestForm7::landmarkWriteFails()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});

    const QString settingsFile = f.env.settingsFile();
    QFile blocker(f.env.home() + QStringLiteral("/blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setSettingsFile(blocker.fileName() + QStringLiteral("/settings.json"));
    f.clickPhoto({81, 100});
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSettingsFailed}}));
    QCOMPARE(f.w->landmarkClicks(), 1);
    QCOMPARE(f.text(QStringLiteral("Label6")), QStringLiteral("鼻"));
    QVERIFY(f.get(QStringLiteral("Image2"))->isVisible());

    setSettingsFile(settingsFile);
    f.clickPhoto({81, 100});
    QCOMPARE(f.w->landmarkClicks(), 2);
    QCOMPARE(setting("hana"), QStringLiteral("81"));
    QCOMPARE(setting("head"), QStringLiteral("20"));
}

// "次へ" of the confirm step writes A to E in this order, each the crop of the shown photo.
void TestForm7::trimWritesFiveSizesInOrder()
{
    Fixture f;
    const QImage photo = makePhoto(160, 192);
    f.storePhoto(photo);
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});

    // Which size images exist, looked at whenever the run lets events through.
    QStringList seen;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QString present;
        for (const QChar code : kSizeCodes)
            present += QFile::exists(size_image_path(code, f.title)) ? code : u'-';
        if (seen.isEmpty() || seen.last() != present)
            seen << present;
    });
    watch.start();
    QVERIFY(f.press("Command5"));
    watch.stop();

    // Written on a worker: every state seen is one of these, in this order.
    const QStringList order = {"-----", "A----", "AB---", "ABC--", "ABCD-", "ABCDE"};
    QVERIFY(!seen.isEmpty());
    QCOMPARE(seen.last(), QStringLiteral("ABCDE"));
    qsizetype at = -1;
    for (const QString &state : std::as_const(seen)) {
        const qsizetype i = order.indexOf(state);
        QVERIFY2(i > at, qPrintable(seen.join(u' ')));
        at = i;
    }
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.button("Command6")->isVisible());
    // The preview still shows its crop (head 20, nose 81, chin 150: 168 x 217).
    QVERIFY(f.preview()->hasImage());
    QCOMPARE(f.preview()->imageSize(), QSize(168, 217));
    for (const auto &trim : wizard::kSizeTrims) {
        const auto r = wizard::cropRectangle(trim, 20, 81, 150);
        auto written = imaging::loadImage(size_image_path(trim.code, f.title));
        QVERIFY(written.ok());
        QCOMPARE(written->size(), QSize(r.right - r.left, r.bottom - r.top));
        // Inside the photo the pixels are the photo's; off it white.
        const QPoint inside(80, 100);
        QCOMPARE(written->pixel(inside - QPoint(r.left, r.top)), photo.pixel(inside));
        const QPoint corner(r.left, r.top);
        QCOMPARE(written->pixel(0, 0), photo.rect().contains(corner) ? photo.pixel(corner) : qRgb(255, 255, 255));
    }
    // The photo itself is left as it was.
    QCOMPARE(f.photo()->image(), photo);
}

// A size image that cannot be written stops the run there: earlier sizes are written,
// later ones not; "やり直し" stays usable, "次へ" waits for a new marking.
void TestForm7::trimStopsOnWriteFailure()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    // A folder where D's file would go.
    QVERIFY(QDir().mkpath(size_image_path(u'D', f.title)));
    const QImage preview = f.preview()->image();
    QVERIFY(!preview.isNull());
    QVERIFY(f.press("Command5"));

    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSaveFailed}}));
    // The confirm step stays, its preview whole again.
    QCOMPARE(f.preview()->image(), preview);
    QVERIFY(QFile::exists(size_image_path(u'A', f.title)));
    QVERIFY(QFile::exists(size_image_path(u'C', f.title)));
    QVERIFY(!QFile::exists(size_image_path(u'E', f.title)));
    QVERIFY(f.button("Command5")->isVisible());
    QVERIFY(!f.button("Command5")->isEnabled());
    QVERIFY(f.button("Command4")->isEnabled());
    QVERIFY(!f.button("Command6")->isVisible());

    QVERIFY(f.press("Command4"));
    QCOMPARE(f.w->landmarkClicks(), 0);
    QCOMPARE(f.text(QStringLiteral("Label2")), QStringLiteral("\u3000\u3000頭のてっぺんをクリックして下さい"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    QVERIFY(f.button("Command5")->isEnabled());
    QVERIFY(QDir(size_image_path(u'D', f.title)).removeRecursively());
    f.fake->clear();
    QVERIFY(f.press("Command5"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(QFile::exists(size_image_path(u'E', f.title)));
    QVERIFY(f.button("Command6")->isVisible());
}

void TestForm7::chinNotBelowTheHeadIsRefused_data()
{
    QTest::addColumn<int>("chin");
    QTest::newRow("on the head-top line") << 60;
    QTest::newRow("above the head") << 20;
}

// A message without the beep; nothing stored, the chin step stays, and a chin below the
// head then goes on as usual.
void TestForm7::chinNotBelowTheHeadIsRefused()
{
    QFETCH(int, chin);
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("ago"), QStringLiteral("777")));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 60});
    f.clickPhoto({81, 100});
    const QStringList chinStep = f.visible();
    f.clickPhoto({80, chin});

    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{false, WizardWindow::kChinAboveHead}}));
    QCOMPARE(f.w->landmarkClicks(), 2);
    QCOMPARE(setting("ago"), QStringLiteral("777"));
    QCOMPARE(f.visible(), chinStep);
    QCOMPARE(f.text(QStringLiteral("Label6")), QStringLiteral("アゴ"));

    f.fake->clear();
    f.clickPhoto({80, 61});
    QCOMPARE(f.w->landmarkClicks(), 3);
    QCOMPARE(setting("ago"), QStringLiteral("61"));
    QVERIFY(f.preview()->hasImage());
    QVERIFY(f.press("Command5"));
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(f.button("Command6")->isVisible());
}

void TestForm7::nameStep_data()
{
    QTest::addColumn<QString>("storedName"); // "ERR": none stored
    QTest::addColumn<QString>("shownFirst");
    QTest::addColumn<QString>("typed"); // "<none>": not edited
    QTest::addColumn<QString>("storedAfter");
    QTest::addColumn<QString>("nameLine");

    const QString none = QStringLiteral("<none>");
    QTest::newRow("no name, no edit") << kNotSet << kNameNotSet << none << kNotSet << kNameNotSet;
    QTest::newRow("no name, typed") << kNotSet << kNameNotSet << QStringLiteral("山田　太郎")
                                    << QStringLiteral("山田　太郎") << QStringLiteral("山田　太郎");
    QTest::newRow("cleared") << QStringLiteral("鈴木") << QStringLiteral("鈴木") << QString() << QString() << QString();
    QTest::newRow("stored, no edit") << QStringLiteral("鈴木") << QStringLiteral("鈴木") << none
                                     << QStringLiteral("鈴木") << QStringLiteral("鈴木");
    QTest::newRow("empty name stored") << QString() << QString() << none << QString() << QString();
    // Typing "未設定" itself stores it as a name.
    QTest::newRow("typed the placeholder")
        << kNotSet << kNameNotSet << QStringLiteral("未設定") << QStringLiteral("未設定") << QStringLiteral("未設定");
}

// Name step: the box is filled from the stored name; "保存" stores only an edited text,
// closes the wizard and shows the main window with the name line.
void TestForm7::nameStep()
{
    // The section of the names as stored files spell it, not the program's constant.
    const QString kNames = QStringLiteral("album_data");
    QFETCH(QString, storedName);
    QFETCH(QString, shownFirst);
    QFETCH(QString, typed);
    QFETCH(QString, storedAfter);
    QFETCH(QString, nameLine);

    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    const QString key = working_image_path(f.title);
    if (storedName != kNotSet)
        QVERIFY(write_setting(kNames, key, storedName));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    QVERIFY(f.press("Command5"));

    auto *box = f.get<QLineEdit>(QStringLiteral("Text1(1)"));
    QCOMPARE(box->text(), shownFirst);
    QVERIFY(!f.w->nameChangedSinceFilled());
    if (typed != QLatin1String("<none>")) {
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        if (!typed.isEmpty()) {
            // As an input method commits it.
            QInputMethodEvent commit;
            commit.setCommitString(typed);
            QCoreApplication::sendEvent(box, &commit);
        }
        QCOMPARE(box->text(), typed);
        QVERIFY(f.w->nameChangedSinceFilled());
    }

    QPointer<WizardWindow> wizard = f.w;
    QVERIFY(f.press("Command6"));
    QCOMPARE(read_setting(kNames, key), storedAfter);
    QTRY_VERIFY(wizard.isNull());
    auto *main = Navigator::instance().windowAs<MainWindow>(Role::Main);
    QVERIFY(main && main->isVisible());
    QCOMPARE(main->nameLine(), nameLine);
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    QCOMPARE(f.quits, 0);
}

// A name that cannot be stored: the alert, and the name step stays for another try.
void TestForm7::nameWriteFails()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    QVERIFY(f.press("Command5"));
    auto *box = f.get<QLineEdit>(QStringLiteral("Text1(1)"));
    box->setText(QStringLiteral("佐藤"));

    const QString settingsFile = f.env.settingsFile();
    QFile blocker(f.env.home() + QStringLiteral("/blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setSettingsFile(blocker.fileName() + QStringLiteral("/settings.json"));
    QVERIFY(f.press("Command6"));
    QCOMPARE(f.fake->shown, (QList<test::FakePlatform::Shown>{{true, kSettingsFailed}}));
    QVERIFY(Navigator::instance().isLoaded(Role::Wizard));
    QCOMPARE(box->text(), QStringLiteral("佐藤"));
    QVERIFY(!Navigator::instance().isLoaded(Role::Main));

    setSettingsFile(settingsFile);
    QVERIFY(f.press("Command6"));
    QCOMPARE(read_setting(kSectionAlbumData, working_image_path(f.title)), QStringLiteral("佐藤"));
    QTRY_VERIFY(!Navigator::instance().isLoaded(Role::Wizard));
}

// "色・明るさ": the wizard closes, the session says it went to colour and the colour window opens; the
// shown photo is not saved first.
void TestForm7::colourHandOver()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 100));
    QVERIFY(f.open(4));
    QVERIFY(QFile::remove(working_image_path(f.title)));
    QPointer<WizardWindow> wizard = f.w;
    QVERIFY(f.press("Command8"));
    QCOMPARE(Navigator::instance().session().wizardEntry, WizardEntry::ToColour);
    QVERIFY(Navigator::instance().isLoaded(Role::Colour));
    QVERIFY(!Navigator::instance().isLoaded(Role::Wizard));
    QVERIFY(!Navigator::instance().isLoaded(Role::Wait));
    QTRY_VERIFY(wizard.isNull());
    QVERIFY(!QFile::exists(working_image_path(f.title)));
    QCOMPARE(f.quits, 0);
}

void TestForm7::closeBoxEndsTheApplication()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    Navigator::instance().showWait();
    QVERIFY(f.w->close());
    QVERIFY(!Navigator::instance().isLoaded(Role::Wait));
    QTRY_COMPARE(f.quits, 1);
    QCOMPARE(Navigator::instance().loadedCount(), 0);
    // Abandoned after one click: the new head top, nothing else.
    QCOMPARE(setting("head"), QStringLiteral("20"));
    QCOMPARE(setting("hana"), kNotSet);
}

// A photo whose file name matches the working image of a photo from another folder
// asks first; "キャンセル" leaves everything as it was. The same file again, or a name no
// photo had, is not asked about.
void TestForm7::sameFileNameFromAnotherFolder_data()
{
    QTest::addColumn<QString>("firstFolder"); // where the first IMG_0001.JPG was loaded from
    QTest::addColumn<QString>("secondFolder");
    QTest::addColumn<bool>("otherBetween"); // another photo loaded between the two
    QTest::addColumn<bool>("answer"); // OK
    QTest::addColumn<bool>("asked");
    QTest::newRow("two cards, キャンセル") << "card1"
                                           << "card2" << false << false << true;
    QTest::newRow("two cards, OK") << "card1"
                                   << "card2" << false << true << true;
    QTest::newRow("two cards with a photo between, キャンセル") << "card1"
                                                                << "card2" << true << false << true;
    QTest::newRow("the same file again") << "card1"
                                         << "card1" << true << false << false;
}

void TestForm7::sameFileNameFromAnotherFolder()
{
    QFETCH(QString, firstFolder);
    QFETCH(QString, secondFolder);
    QFETCH(bool, otherBetween);
    QFETCH(bool, answer);
    QFETCH(bool, asked);

    Fixture f;
    const QString name = QStringLiteral("IMG_0001.JPG");
    const auto place = [&](const QString &folder, const QString &file, const QImage &image) {
        const QString path = f.env.home() + u'/' + folder + u'/' + file;
        QDir().mkpath(f.env.home() + u'/' + folder);
        return imaging::saveImage(image, path, 100).ok() ? path : QString();
    };
    const QString first = place(firstFolder, name, makePhoto(80, 60));
    const QString other = place(QStringLiteral("card3"), QStringLiteral("IMG_0500.JPG"), makePhoto(50, 40));
    const QString second =
        secondFolder == firstFolder ? first : place(secondFolder, name, makePhoto(120, 90).mirrored(true, false));
    QVERIFY(!first.isEmpty() && !other.isEmpty() && !second.isEmpty());

    QVERIFY(f.open(5));
    f.fake->fileAnswers.push_back(first);
    QVERIFY(f.press("Command2"));
    QVERIFY(write_setting(kSectionAlbumData, working_image_path(name), QStringLiteral("一人目")));
    if (otherBetween) {
        f.fake->fileAnswers.push_back(other);
        QVERIFY(f.press("Command2"));
    }
    QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    const QString titleBefore = setting("title");
    const QString fileBefore = setting("file");
    const QSize shownBefore = f.photo()->image().size();

    f.fake->confirmAnswers = {answer};
    f.fake->fileAnswers.push_back(second);
    QVERIFY(f.press("Command2"));

    const bool replaced = !asked || answer;
    if (asked) {
        QCOMPARE(f.fake->shown.size(), 1);
        QVERIFY(f.fake->shown.front().question);
        QVERIFY(f.fake->shown.front().text.contains(name));
        QVERIFY(f.fake->shown.front().text.contains(first));
    } else {
        QCOMPARE(f.fake->shown, QList<test::FakePlatform::Shown>());
    }
    const QSize working = imaging::loadImage(working_image_path(name))->size();
    const bool otherPhoto = secondFolder != firstFolder;
    QCOMPARE(working, replaced && otherPhoto ? QSize(120, 90) : QSize(80, 60));
    if (replaced) {
        QCOMPARE(setting("file"), second);
        QCOMPARE(setting("title"), name);
        QCOMPARE(Navigator::instance().session().title, name);
    } else {
        QCOMPARE(setting("file"), fileBefore);
        QCOMPARE(setting("title"), titleBefore);
        QCOMPARE(Navigator::instance().session().title, titleBefore);
        QCOMPARE(Navigator::instance().session().currentWorkingImagePath(), working_image_path(titleBefore));
        QCOMPARE(f.photo()->image().size(), shownBefore);
    }
    // Stored files keep their names; the name stays under the working image's key.
    QCOMPARE(read_setting(kSectionAlbumData, working_image_path(name)), QStringLiteral("一人目"));
}

// The name box of the name step holds "未設定" selected, so typing replaces it.
void TestForm7::typingReplacesThePlaceholder()
{
    Fixture f;
    f.storePhoto(makePhoto(160, 192));
    QVERIFY(f.open(4));
    QVERIFY(f.press("Command7"));
    f.clickPhoto({80, 20});
    f.clickPhoto({81, 100});
    f.clickPhoto({80, 150});
    QVERIFY(f.press("Command5"));
    auto *box = f.get<QLineEdit>(QStringLiteral("Text1(1)"));
    QCOMPARE(box->text(), kNameNotSet);
    f.w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.w));
    QVERIFY(box->hasFocus());
    QTest::keyClicks(box, QStringLiteral("yamada"));
    QCOMPARE(box->text(), QStringLiteral("yamada"));

    // Back to the placeholder and away: the focus coming back selects it again.
    box->setText(kNameNotSet);
    f.button("Command6")->setFocus(Qt::TabFocusReason);
    box->setFocus(Qt::MouseFocusReason);
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(2, box->height() / 2));
    QTRY_COMPARE(box->selectedText(), kNameNotSet);
    QTest::keyClicks(box, QStringLiteral("x"));
    QCOMPARE(box->text(), QStringLiteral("x"));
}

QTEST_MAIN(TestForm7)
#include "test_form7.moc"
