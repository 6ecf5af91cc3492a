// One photo's whole road through the real windows: set-up, colour, marking, the five
// sizes, the name, back to the main window, and a printed sheet; and the reads of the
// settings file along it, one per window opening at most.
#include "app/background.h"
#include "app/controls.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "colour/releaseslider.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/trimming.h"
#include "wizard/wizard.h"
#include "wizard/wizardwindow.h"

#include "allwindows.h"
#include "fakeplatform.h"
#include "testenvironment.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace pictra;

namespace {

template <typename T = QPushButton>
T *control(Role role, const char *name)
{
    AppWindow *w = Navigator::instance().window(role);
    return w ? w->findChild<T *>(QString::fromLatin1(name)) : nullptr;
}

// Reads of the settings file that the click and the work it starts make: one for each
// window it opens that shows stored values, none for anything else (writes aside).
void press(Role role, const char *name, int settingsReads)
{
    auto *button = control(role, name);
    QVERIFY2(button, name);
    QVERIFY2(button->isVisible() && button->isEnabled(), name);
    const std::uint64_t before = settingsFileReads();
    button->click();
    finishBackgroundWork();
    QVERIFY2(settingsFileReads() - before == std::uint64_t(settingsReads),
             qPrintable(QStringLiteral("%1: %2 reads").arg(QLatin1String(name)).arg(settingsFileReads() - before)));
}

// A click on the wizard's photo at an image pixel, through the display's own mapping.
void clickPhoto(QPoint imagePixel)
{
    auto *display = control<imaging::ImageDisplay>(Role::Wizard, "Ik5Disp1");
    QVERIFY(display && display->hasImage());
    const QPoint at = imaging::widgetPixelFor(imagePixel, display->image().size(), display->size());
    QTest::mouseClick(display, Qt::LeftButton, Qt::NoModifier, at);
}

} // namespace

class TestPhotoRoad : public QObject
{
    Q_OBJECT

private slots:
    void fromSetUpToPrintedSheet();
    void openingReadsTheSettingsOnce_data();
    void openingReadsTheSettingsOnce();
};

void TestPhotoRoad::fromSetUpToPrintedSheet()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    imaging::configureImageLimits();
    test::registerAllWindows();
    auto &nav = Navigator::instance();
    int quits = 0;
    nav.setQuitHandler([&] { ++quits; });

    // The photo the user picks: the portrait as a JPEG in a folder of their own.
    const QString title = QStringLiteral("証明 写真.jpg");
    const QString source = env.home() + QStringLiteral("/Pictures/") + title;
    QVERIFY(QDir().mkpath(env.home() + QStringLiteral("/Pictures")));
    auto portrait = imaging::loadImage(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QVERIFY(portrait);
    QVERIFY(imaging::saveImage(*portrait, source, 95));
    const QByteArray sourceBytes = [&] {
        QFile f(source);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    // First start: folders made, nothing stored.
    std::uint64_t before = settingsFileReads();
    QVERIFY(nav.open(Role::Main));
    QCOMPARE(settingsFileReads() - before, 1u);
    QVERIFY(QFileInfo(photoFolder()).isDir() && QFileInfo(workingFolder()).isDir());
    QCOMPARE(control<Label>(Role::Main, "Label1")->text(), QStringLiteral("未設定"));

    // 設定: the wizard opens at the load step; with nothing loaded yet nothing failed.
    press(Role::Main, "Command7", 1);
    QVERIFY(nav.isLoaded(Role::Wizard));
    QVERIFY(!nav.isLoaded(Role::Main));
    QCOMPARE(fake->texts(), QStringList());

    // 読込み, then OK.
    fake->fileAnswers.push_back(source);
    press(Role::Wizard, "Command2", 0);
    QVERIFY(fake->shown.isEmpty());
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("file")), source);
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), title);
    QVERIFY(QFile::exists(working_image_path(title)));
    press(Role::Wizard, "Command1", 0);

    // 色・明るさ: brighter by 10, then 保存・終了 back to the wizard's adjust step.
    // The colour window has all it shows from the wizard.
    press(Role::Wizard, "Command8", 0);
    QVERIFY(nav.isLoaded(Role::Colour));
    QVERIFY(!nav.isLoaded(Role::Wizard));
    auto *brightness = control<colour::ReleaseSlider>(Role::Colour, "Slider1");
    QVERIFY(brightness);
    brightness->setValue(10);
    QTest::mouseClick(brightness, Qt::LeftButton, {}, brightness->handleRect().center());
    press(Role::Colour, "Command1", 1);
    QVERIFY(fake->shown.isEmpty());
    QVERIFY(nav.isLoaded(Role::Wizard));
    QCOMPARE(nav.session().wizardEntry, WizardEntry::BackFromColour);
    QVERIFY(control(Role::Wizard, "Command7")->isVisible());
    auto adjusted = imaging::loadImage(working_image_path(title));
    QVERIFY(adjusted);
    QVERIFY(qGray(adjusted->pixel(256, 400)) > qGray(portrait->pixel(256, 400)));

    // 次へ, then the three landmarks and the preview.
    press(Role::Wizard, "Command7", 0);
    QCOMPARE(nav.windowAs<wizard::WizardWindow>(Role::Wizard)->landmarkClicks(), 0);
    before = settingsFileReads();
    clickPhoto(QPoint(230, 15));
    clickPhoto(QPoint(225, 120));
    clickPhoto(QPoint(240, 178));
    // The marks are written, not read back.
    QCOMPARE(settingsFileReads() - before, 0u);
    QCOMPARE(nav.windowAs<wizard::WizardWindow>(Role::Wizard)->landmarkClicks(), 3);
    // The photo is shown reduced: a click lands within one display pixel (about 2 image
    // pixels) of the point aimed at.
    bool ok[3] = {};
    const int head = read_setting(kSectionAlbum, QStringLiteral("head")).toInt(&ok[0]);
    const int nose = read_setting(kSectionAlbum, QStringLiteral("hana")).toInt(&ok[1]);
    const int chin = read_setting(kSectionAlbum, QStringLiteral("ago")).toInt(&ok[2]);
    QVERIFY(ok[0] && ok[1] && ok[2]);
    QVERIFY2(std::abs(head - 15) <= 2 && std::abs(nose - 225) <= 2 && std::abs(chin - 178) <= 2,
             qPrintable(QStringLiteral("%1 %2 %3").arg(head).arg(nose).arg(chin)));
    QVERIFY(control<imaging::ImageDisplay>(Role::Wizard, "Ik5Disp2")->hasImage());

    // 次へ: the five sizes, cut from the adjusted photo at their own sizes.
    // The name step reads the photo's stored name.
    press(Role::Wizard, "Command5", 1);
    for (const auto &trim : wizard::kSizeTrims) {
        const auto crop = wizard::cropRectangle(trim, head, nose, chin);
        auto size = imaging::loadImage(size_image_path(trim.code, title));
        QVERIFY2(size, qPrintable(size_image_path(trim.code, title)));
        QCOMPARE(size->size(), QSize(crop.right - crop.left, crop.bottom - crop.top));
    }
    auto *nameBox = control<QLineEdit>(Role::Wizard, "Text1(1)");
    QVERIFY(nameBox && nameBox->isVisible());
    QCOMPARE(nameBox->text(), QStringLiteral("未設定"));
    nameBox->setText(QStringLiteral("山田　花子"));

    // 保存: back to the main window with the name, the path and the photo.
    // The main window opens.
    press(Role::Wizard, "Command6", 1);
    QVERIFY(!nav.isLoaded(Role::Wizard));
    QVERIFY(nav.isLoaded(Role::Main));
    QVERIFY(nav.window(Role::Main)->isVisible());
    QCOMPARE(control<Label>(Role::Main, "Label1")->text(), QStringLiteral("山田　花子"));
    QCOMPARE(control<QLineEdit>(Role::Main, "Text1")->text(), source);
    QVERIFY(control<PictureBox>(Role::Main, "Image1")->hasPicture());
    QCOMPARE(read_setting(kSectionAlbumData, working_image_path(title)), QStringLiteral("山田　花子"));

    // 印刷: the five sizes shown; one sheet of ３＊２．５ printed.
    press(Role::Main, "Command3", 1);
    QVERIFY(nav.isLoaded(Role::PrintBySize));
    QCOMPARE(nav.window(Role::PrintBySize)->windowTitle(), QStringLiteral("山田　花子"));
    for (int i = 0; i < 5; ++i) {
        const QByteArray name = "ImgKitDisp(" + QByteArray::number(i) + ")";
        auto *display = control<imaging::ImageDisplay>(Role::PrintBySize, name.constData());
        QVERIFY2(display && display->hasImage(), name.constData());
    }
    auto *check = control<QCheckBox>(Role::PrintBySize, "Check1");
    QVERIFY(check);
    QTest::mouseClick(check, Qt::LeftButton);
    QVERIFY(check->isChecked());
    fake->pdfOutput = env.home() + QStringLiteral("/sheet.pdf");
    press(Role::PrintBySize, "Command2", 0);
    QVERIFY(fake->shown.isEmpty());
    QVERIFY(QFileInfo(fake->pdfOutput).size() > 0);
    if (!QStandardPaths::findExecutable(QStringLiteral("pdfinfo")).isEmpty()) {
        QProcess info;
        info.start(QStringLiteral("pdfinfo"), {fake->pdfOutput});
        QVERIFY(info.waitForFinished(30000));
        const QString out = QString::fromUtf8(info.readAllStandardOutput());
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("Pages:\\s+1\n"))), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("595 x 842 pts")), qPrintable(out));
    }

    // 終了: the main window again; then its 終了 ends the application.
    press(Role::PrintBySize, "Command1", 1);
    QVERIFY(nav.isLoaded(Role::Main));
    press(Role::Main, "Command4", 0);
    QTRY_COMPARE(quits, 1);

    // The source photo was only read.
    QFile f(source);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), sourceBytes);
}

void TestPhotoRoad::openingReadsTheSettingsOnce_data()
{
    QTest::addColumn<Role>("role");
    QTest::addColumn<int>("entry"); // the wizard entry handed over
    QTest::addColumn<int>("reads"); // of the settings file, the opening's work on workers included
    QTest::newRow("main") << Role::Main << int(WizardEntry::NotSet) << 1;
    QTest::newRow("name entry") << Role::NameEntry << int(WizardEntry::NotSet) << 1;
    QTest::newRow("wizard from main") << Role::Wizard << int(WizardEntry::FromMain) << 1;
    QTest::newRow("wizard back from colour") << Role::Wizard << int(WizardEntry::BackFromColour) << 1;
    QTest::newRow("colour") << Role::Colour << int(WizardEntry::ToColour) << 0;
    QTest::newRow("print by size") << Role::PrintBySize << int(WizardEntry::NotSet) << 1;
    QTest::newRow("free size") << Role::FreeSizeEntry << int(WizardEntry::NotSet) << 0;
    QTest::newRow("trimming") << Role::Trimming << int(WizardEntry::NotSet) << 0;
}

// Each window opened with the session of a photo whose sizes, marks and name are stored
// reads the settings file once at most, however much of them it shows.
void TestPhotoRoad::openingReadsTheSettingsOnce()
{
    QFETCH(Role, role);
    QFETCH(int, entry);
    QFETCH(int, reads);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    imaging::configureImageLimits();
    test::registerAllWindows();
    auto &nav = Navigator::instance();
    nav.setQuitHandler([] {});
    QVERIFY(makePhotoFolders().isEmpty());

    PhotoSession session;
    session.title = QStringLiteral("photo.jpg");
    session.sourcePath = env.home() + QStringLiteral("/photo.jpg");
    auto portrait = imaging::loadImage(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QVERIFY(portrait);
    QVERIFY(imaging::saveImage(*portrait, working_image_path(session.title), 95));
    for (const auto &trim : wizard::kSizeTrims)
        QVERIFY(imaging::saveImage(portrait->copy(0, 0, 200, 250), size_image_path(trim.code, session.title), 90));
    QVERIFY(session.storePhoto());
    QVERIFY(storeLandmark(session.landmarks, Landmark::Head, 15));
    QVERIFY(storeLandmark(session.landmarks, Landmark::Hana, 225));
    QVERIFY(storeLandmark(session.landmarks, Landmark::Ago, 178));
    QVERIFY(session.storeName(QStringLiteral("山田　花子")));
    session.wizardEntry = WizardEntry(entry);
    session.freeSize = FreeSize{QStringLiteral("40"), QStringLiteral("30"), 40.0 / 30.0};

    const std::uint64_t before = settingsFileReads();
    QVERIFY(nav.open(role, session));
    finishBackgroundWork();
    QCOMPARE(settingsFileReads() - before, std::uint64_t(reads));
    QVERIFY(nav.isLoaded(role));
    QCOMPARE(fake->texts(), QStringList());
}

QTEST_MAIN(TestPhotoRoad)
#include "test_photoroad.moc"
