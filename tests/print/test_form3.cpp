// The print-by-size window: loading the five sizes, choosing one, single-size and
// all-sizes sheets printed into PDF files and measured, cancel, failures and closing.
#include "print/printwindow.h"

#include "app/background.h"
#include "app/checkpanel.h"
#include "app/headsize.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "imaging/display.h"
#include "print/print.h"
#include "print/printrun.h"

#include "fakeplatform.h"
#include "latchloader.h"
#include "pdfsheet.h"
#include "stubwindow.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtMath>

#include <cmath>

using namespace pictra;
using namespace pictra::test;

namespace {

// Title of the session photo. The size images' paths are built from it, and
// working_image_path(kTitle) is the settings key under which the stored name is looked up.
const QString kTitle = QStringLiteral("photo.jpg");

// One flat colour per size code A..E, so that a copy shows which image it is.
const QRgb kColours[5] = {qRgb(240, 160, 160), qRgb(160, 230, 160), qRgb(160, 170, 240), qRgb(230, 220, 140),
                          qRgb(220, 150, 230)};

// Size images of the current photo, written as PNG under their ".jpg" names.
void writeSizeImages(const QString &skip = QString())
{
    // QImage::save does not create folders, so the photo folder has to exist first.
    QDir().mkpath(photoFolder());
    for (int i = 0; i < 5; ++i) {
        const QChar code = kSizeCodes[i];
        // skip is a set of code letters in one string: "AD" leaves out the files of A and D, and
        // the default leaves out none.
        if (skip.contains(code))
            continue;
        // Code i gets an image of 40 + i by 48 + i pixels, so size as well as colour tells the
        // images apart. The format is named because the ".jpg" suffix would otherwise choose JPEG,
        // whose loss could shift the colours that the tests compare exactly.
        QVERIFY(flatPhoto(kColours[i], 40 + i, 48 + i).save(size_image_path(code, kTitle), "PNG"));
    }
}

// What each test starts from: an environment, a fake platform, the registered windows, a session
// titled kTitle and the size images on disk. Members are built in the order declared, so env
// exists before fake and before the constructor body, and is destroyed last.
struct Fixture
{
    TestEnvironment env;
    FakePlatformGuard fake;

    // missing lists the size codes that get no file. Everything is registered and written here,
    // before open(), because the window reads its images as it opens.
    explicit Fixture(const QString &missing = QString())
    {
        registerShellStubs();
        print::registerWindows();
        test::changeSession([&](PhotoSession &session) { session.title = kTitle; });
        writeSizeImages(missing);
    }

    // Opens the window and waits for its background reads, so the caller sees it loaded. The
    // result is null if the cast fails. Tests that look at the window while it is still reading
    // must open it through the Navigator instead.
    print::PrintWindow *open()
    {
        auto *w = Navigator::instance().open(Role::PrintBySize);
        finishBackgroundWork();
        return qobject_cast<print::PrintWindow *>(w);
    }
    QString pdf(const QString &name) const { return env.home() + u'/' + name; }
};

// Finds a descendant by object name. The result is null when the name or the type does not match,
// so check it first where its absence is a possible outcome.
template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// The event is delivered synchronously: when this returns, the clicked button's handler has run,
// including the faked printer dialog and the printing. w must not be null.
void click(QWidget *w)
{
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Copies of a single-size sheet in 0.1 mm, starting 10 mm from the left and top. Neighbours share
// an edge. With cells 305 high and 255 wide, row 1, column 2 is left 610, top 405, right 865,
// bottom 710. Height comes before width in the parameters, but x before y in the rectangle.
QList<ExpectedCopy> grid(int cellHeight, int cellWidth, int rows, int columns, QRgb colour)
{
    QList<ExpectedCopy> copies;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            copies.append(
                {{100 + c * cellWidth, 100 + r * cellHeight, 100 + (c + 1) * cellWidth, 100 + (r + 1) * cellHeight},
                 colour});
    return copies;
}

// Copies of the all-sizes sheet: row r holds size code r in its colour. A row in blankRows is left
// out while the rows below keep their places.
QList<ExpectedCopy> allSizes(const QList<int> &blankRows = {})
{
    struct Row
    {
        int top, height, width, copies;
    };
    // Each top is the previous top plus the previous height: 100 + 500 = 600, 600 + 450 = 1050, up
    // to 1800, with the last row ending at 2100. The copies add up to 28. Unlike the single-size
    // grids, the cells here have no extra 0.5 mm.
    const Row rows[5] = {
        {100, 500, 500, 3}, {600, 450, 350, 5}, {1050, 400, 300, 6}, {1450, 350, 250, 7}, {1800, 300, 250, 7}};
    QList<ExpectedCopy> copies;
    for (int r = 0; r < 5; ++r) {
        if (blankRows.contains(r))
            continue;
        for (int c = 0; c < rows[r].copies; ++c)
            copies.append(
                {{100 + c * rows[r].width, rows[r].top, 100 + (c + 1) * rows[r].width, rows[r].top + rows[r].height},
                 kColours[r]});
    }
    return copies;
}

// The printed file: one A4 page, its title, and the sheet as expected.
void verifySheet(const QString &pdf, const QString &title, const QList<ExpectedCopy> &copies)
{
    // The checks below return from this helper and not from the test that called it, which goes on
    // with its next line after a failure.
    QString error;
    const PdfInfo info = pdfInfo(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(info.pages, 1);
    // Half a point is about 0.18 mm, enough to accept a page size rounded to whole points: 595 x
    // 842 differs from A4 by 0.276 and 0.11.
    QVERIFY2(std::abs(info.widthPt - kA4WidthPt) < 0.5 && std::abs(info.heightPt - kA4HeightPt) < 0.5,
             qPrintable(QStringLiteral("page %1 x %2 pt").arg(info.widthPt).arg(info.heightPt)));
    QCOMPARE(info.title, title);
    // At this raster's scale one pixel is 0.1 mm, the unit of the expected rectangles, so
    // sheetProblem can keep its default scale of 1.
    const QImage page = rasterise(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString problem = sheetProblem(page, copies);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

} // namespace

// Qt Test runs the private slots in the order declared, and a slot with a _data partner once per
// data row. The tests build their own Fixture, so no window is handed from one to the next.
class TestForm3 : public QObject
{
    Q_OBJECT

private slots:
    void captionIsTheStoredName_data();
    void captionIsTheStoredName();
    void loadsTheFiveSizesInTheirDisplays();
    void missingSizeLeavesOnlyItsDisplayEmpty_data();
    void missingSizeLeavesOnlyItsDisplayEmpty();
    void sheetWithoutItsImageIsRefused_data();
    void sheetWithoutItsImageIsRefused();
    void paperThatCannotTakeTheSheetIsAsked_data();
    void paperThatCannotTakeTheSheetIsAsked();
    void boxesAreExclusive();
    void ovalOutlinesAreNotCovered();
    void sizeNamesStayWhileOneBoxIsTicked();
    void storeSheetTextsShowWhole();
    void noSizeTickedIsMessageWithoutBeep();
    void singleSizeSheet_data();
    void singleSizeSheet();
    void allSizesSheetKeepsTheJobTextOfTheLastSingleSize();
    void allSizesRowWithoutImageIsBlank();
    void cancelledDialogEndsQuietly_data();
    void cancelledDialogEndsQuietly();
    void printerThatCannotOpenIsReported();
    void closingReopensTheMainWindow();
    void sizesReadOffTheGuiThread();
    void closingWhileReadingIsSafe();
    void freeSizeOpensTheEntryWindow();
    void checkPanel_data();
    void checkPanel();
};

void TestForm3::captionIsTheStoredName_data()
{
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::newRow("name") << true << "山田　花子"
                          << "山田　花子";
    QTest::newRow("none") << false << ""
                          << "未設定";
    // A name stored as empty is shown as an empty caption, which is not the same as having no name
    // stored.
    QTest::newRow("empty name") << true << ""
                                << "";
    // The text ERR gives the same caption as no stored name, so it cannot serve as a name.
    QTest::newRow("stored ERR") << true << "ERR"
                                << "未設定";
}

void TestForm3::captionIsTheStoredName()
{
    QFETCH(bool, stored);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    Fixture f;
    // The name has to be in the settings before the window opens, since the caption is compared
    // right after opening. The "none" row skips this and leaves the photo without an entry.
    if (stored)
        QVERIFY(write_setting(kSectionAlbumData, working_image_path(kTitle), name));
    // Another photo's name must not be taken.
    QVERIFY(write_setting(kSectionAlbumData, working_image_path(QStringLiteral("other.jpg")), QStringLiteral("他人")));
    auto *w = f.open();
    QVERIFY(w);
    QCOMPARE(w->windowTitle(), caption);
}

void TestForm3::loadsTheFiveSizesInTheirDisplays()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(w);
    // With all five images present the opening shows no message.
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(w->isEnabled());
    for (int i = 0; i < 5; ++i) {
        auto *d = w->display(i);
        QCOMPARE(d->objectName(), QStringLiteral("ImgKitDisp(%1)").arg(i));
        QVERIFY(d->hasImage());
        // Display i holds size code i, read by content under its ".jpg" name.
        QCOMPARE(d->image().size(), QSize(40 + i, 48 + i));
        // An exact match is possible because PNG is lossless and qRgb gives an opaque colour, as
        // pixel() does for an opaque image.
        QCOMPARE(d->image().pixel(0, 0), kColours[i]);
    }
}

void TestForm3::missingSizeLeavesOnlyItsDisplayEmpty_data()
{
    QTest::addColumn<QString>("missing");
    QTest::newRow("C") << "C";
    QTest::newRow("A and D") << "AD";
    // Even with nothing to show, the window must open, give its single message and stay enabled.
    QTest::newRow("all five") << "ABCDE";
}

void TestForm3::missingSizeLeavesOnlyItsDisplayEmpty()
{
    QFETCH(QString, missing);
    Fixture f(missing);
    auto *w = f.open();
    QVERIFY(w);
    // One message for the opening, however many are missing.
    const QList<FakePlatform::Shown> expected = {
        {true, QStringLiteral("読み込み設定していません。「読み込み」してください")}};
    QCOMPARE(f.fake->shown, expected);
    for (int i = 0; i < 5; ++i) {
        // Display i belongs to kSizeCodes[i], so for "AD" displays 0 and 3 must be empty and 1, 2
        // and 4 filled.
        const bool present = !missing.contains(kSizeCodes[i]);
        QVERIFY2(w->display(i)->hasImage() == present, qPrintable(QString(kSizeCodes[i])));
        if (present)
            QCOMPARE(w->display(i)->image().pixel(0, 0), kColours[i]);
    }
    QVERIFY(w->isEnabled());
}

// A single size is refused when its own image is missing, the all-sizes sheet when none of the
// five exists. With some of them present that sheet is printed with blank rows, as
// allSizesRowWithoutImageIsBlank checks.
void TestForm3::sheetWithoutItsImageIsRefused_data()
{
    QTest::addColumn<QString>("missing");
    QTest::addColumn<QString>("box"); // empty: the all-sizes sheet
    QTest::addColumn<QString>("message");
    QTest::newRow("４＊３ without C") << "C"
                                      << "Check3"
                                      << "「４＊３」の画像がありません。メイン画面の「設定」で作成してください";
    QTest::newRow("５＊５ without A") << "A"
                                      << "Check5"
                                      << "「５＊５」の画像がありません。メイン画面の「設定」で作成してください";
    QTest::newRow("all sizes without any") << "ABCDE"
                                           << ""
                                           << "印刷する画像がありません。メイン画面の「設定」で作成してください";
}

void TestForm3::sheetWithoutItsImageIsRefused()
{
    QFETCH(QString, missing);
    QFETCH(QString, box);
    QFETCH(QString, message);
    Fixture f(missing);
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Opening with an image missing has already shown the load message. It is cleared so that
    // shown holds just what the print button causes.
    f.fake->clear();
    const QString pdf = f.pdf(QStringLiteral("blank.pdf"));
    // An output file is set although no printing is expected: a sheet printed by mistake would
    // then appear at this path and fail the check below.
    f.fake->pdfOutput = pdf;
    if (box.isEmpty()) {
        click(child<QPushButton>(w, "Command3"));
    } else {
        click(w->findChild<QCheckBox *>(box));
        click(child<QPushButton>(w, "Command2"));
    }
    // Refused before the printer dialog, as an input message without the beep.
    const QList<FakePlatform::Shown> expected = {{false, message}};
    QCOMPARE(f.fake->shown, expected);
    QCOMPARE(f.fake->printerDialogs, 0);
    QVERIFY(!QFile::exists(pdf));
    // A refusal must leave the window ready for another try, with the wait panel hidden and the
    // print button showing.
    QVERIFY(!child<QWidget>(w, "pnl_wait")->isVisible());
    QVERIFY(child<QPushButton>(w, "Command2")->isVisible());
}

void TestForm3::paperThatCannotTakeTheSheetIsAsked_data()
{
    QTest::addColumn<QString>("box");
    // Kept as an int in the table and turned back into a PageSizeId when the printer is set up.
    QTest::addColumn<int>("paper"); // QPageSize::PageSizeId
    QTest::addColumn<bool>("landscape");
    QTest::addColumn<bool>("asked");
    // Letter is 279.4 mm high: the grids of 4 x 3 (293.5 mm) and 4.5 x 3.5 (283 mm) do not fit.
    QTest::newRow("４＊３ on Letter") << "Check3" << int(QPageSize::Letter) << false << true;
    QTest::newRow("４．５＊３．５ on Letter") << "Check4" << int(QPageSize::Letter) << false << true;
    // Five rows of 50.5 mm and the 10 mm margin need 262.5 mm, which fits Letter's 279.4 mm.
    QTest::newRow("５＊５ on Letter") << "Check5" << int(QPageSize::Letter) << false << false;
    // The same 293.5 mm that are too much for Letter fit A4's 297 mm, so there is no question.
    QTest::newRow("４＊３ on A4") << "Check3" << int(QPageSize::A4) << false << false;
    // Eight rows of 30.5 mm end at 254 mm, but A4 on its side is 210 mm high.
    QTest::newRow("３＊２．５ on A4 landscape") << "Check1" << int(QPageSize::A4) << true << true;
    // The widest row, six copies of 30 mm after the margin, ends at 190 mm, and A5 is 148 mm wide.
    QTest::newRow("all sizes on A5") << "" << int(QPageSize::A5) << false << true;
    // The sheet reaches 190 mm across and 210 mm down, within Letter's 215.9 x 279.4 mm.
    QTest::newRow("all sizes on Letter") << "" << int(QPageSize::Letter) << false << false;
}

void TestForm3::paperThatCannotTakeTheSheetIsAsked()
{
    QFETCH(QString, box);
    QFETCH(int, paper);
    QFETCH(bool, landscape);
    QFETCH(bool, asked);
    // The refusing answer goes first, while no sheet has been printed in this row, so the missing
    // file is a true sign that nothing was printed. Each round has a new Fixture and window.
    for (const bool answer : {false, true}) {
        Fixture f;
        auto *w = f.open();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        auto *panel = child<QWidget>(w, "pnl_wait");
        const QString pdf = f.pdf(QStringLiteral("sheet.pdf"));
        // Plays the user in the printer dialog: it sets output file, paper and orientation, and
        // returning true accepts the dialog. The paper is therefore known only after the dialog,
        // and the question about the fit can come no earlier.
        f.fake->printerAnswer = [&](QPrinter &printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(pdf);
            printer.setPageSize(QPageSize(QPageSize::PageSizeId(paper)));
            printer.setPageOrientation(landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
            return true;
        };
        f.fake->confirmAnswers = {answer};
        // Starts as true so that the check below also fails if no message was ever shown and the
        // handler never ran.
        bool panelDuringQuestion = true;
        f.fake->onShown = [&](const FakePlatform::Shown &) { panelDuringQuestion = panel->isVisible(); };
        if (box.isEmpty()) {
            click(child<QPushButton>(w, "Command3"));
        } else {
            click(w->findChild<QCheckBox *>(box));
            click(child<QPushButton>(w, "Command2"));
        }
        QCOMPARE(f.fake->printerDialogs, 1);
        if (!asked) {
            QVERIFY2(f.fake->shown.isEmpty(), qPrintable(f.fake->texts().join(u' ')));
            QVERIFY(QFile::exists(pdf));
            // No question was put, so the answer plays no part and a second round would repeat the
            // first.
            break;
        }
        QCOMPARE(f.fake->shown.size(), 1);
        QVERIFY(f.fake->shown.front().question);
        QVERIFY(!f.fake->shown.front().beep);
        QCOMPARE(f.fake->shown.front().text, print::kSheetDoesNotFit);
        // The wait panel, which is up during the printer dialog, must be gone before the user is
        // asked.
        QVERIFY(!panelDuringQuestion);
        // キャンセル prints nothing; OK prints the sheet all the same.
        QCOMPARE(QFile::exists(pdf), answer);
        QVERIFY(!panel->isVisible());
    }
}

void TestForm3::boxesAreExclusive()
{
    Fixture f;
    auto *w = f.open();
    // isVisible() is true only for a widget whose window has been shown, so the window is waited
    // for before visibility is checked.
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QList<QCheckBox *> boxes;
    for (int i = 1; i <= 5; ++i)
        boxes << w->findChild<QCheckBox *>(QStringLiteral("Check%1").arg(i));
    // Checked before the first click, because click() dereferences the widget. boxes[i] is Check(i
    // + 1).
    QVERIFY(!boxes.contains(nullptr));

    click(boxes[2]); // ４＊３
    QVERIFY(boxes[2]->isChecked());
    for (int i : {0, 1, 3, 4})
        QVERIFY2(!boxes[i]->isVisible(), qPrintable(boxes[i]->objectName()));
    QVERIFY(boxes[2]->isVisible());

    // Unticking the box brings the other four back, all unticked.
    click(boxes[2]);
    for (QCheckBox *b : boxes) {
        QVERIFY(b->isVisible());
        QVERIFY(!b->isChecked());
    }
    // Another box after that: again the only one shown.
    click(boxes[4]);
    QVERIFY(boxes[4]->isChecked());
    QVERIFY(!boxes[0]->isVisible());
}

void TestForm3::ovalOutlinesAreNotCovered()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Grabbing renders the window with its children, so a widget lying over an outline hides it in
    // the picture. The picture is in device pixels, hence the scale.
    const QImage shot = w->grab().toImage();
    const qreal scale = shot.devicePixelRatio();
    for (int i = 1; i <= 5; ++i) {
        // geometry() is relative to the parent widget, so these points match the picture as long
        // as the shapes' parent starts at the window's origin.
        const QRectF oval = child<QWidget>(w, qPrintable(QStringLiteral("Shape%1").arg(i)))->geometry();
        const QPointF centre = oval.center();
        // Around the outline, a pixel of the frame's blue near every point of it.
        for (int degrees = 0; degrees < 360; degrees += 10) {
            const qreal a = qDegreesToRadians(qreal(degrees));
            // Half a pixel inside the geometry is the middle of a one-pixel outline. For an oval
            // 40 wide, 0 degrees gives a point 19.5 to the right of the centre.
            const QPointF on =
                centre + QPointF(std::cos(a) * (oval.width() / 2 - 0.5), std::sin(a) * (oval.height() / 2 - 0.5));
            bool blue = false;
            // Looks through 5 x 5 device pixels around the point, which leaves room for rounding
            // and smoothed edges. One blue pixel is enough.
            for (int dy = -2; dy <= 2 && !blue; ++dy) {
                for (int dx = -2; dx <= 2 && !blue; ++dx) {
                    const QPoint at = (on * scale).toPoint() + QPoint(dx, dy);
                    const QColor c = shot.pixelColor(at);
                    blue = shot.rect().contains(at) && c.red() < 110 && c.green() < 110 && c.blue() > 200;
                }
            }
            QVERIFY2(blue, qPrintable(QStringLiteral("Shape%1 covered at %2°").arg(i).arg(degrees)));
        }
    }
}

void TestForm3::sizeNamesStayWhileOneBoxIsTicked()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // In box order: captions[i - 1] belongs to Check i and sizeName i.
    const QStringList captions = {"３＊２．５", "３．５＊２．５", "４＊３", "４．５＊３．５", "５＊５"};
    auto *ticked = child<QCheckBox>(w, "Check3");
    click(ticked);
    QVERIFY(ticked->isChecked());
    for (int i = 1; i <= 5; ++i) {
        auto *box = child<QCheckBox>(w, qPrintable(QStringLiteral("Check%1").arg(i)));
        auto *name = child<QLabel>(w, qPrintable(QStringLiteral("sizeName%1").arg(i)));
        QVERIFY(name);
        // Where a box is hidden, its size's name is shown in its place, not to be clicked.
        QCOMPARE(name->isVisible(), !box->isVisible());
        if (name->isVisible()) {
            QCOMPARE(name->text(), captions[i - 1]);
            // Same rectangle as the hidden box, so the text does not jump when a box is ticked.
            QCOMPARE(name->geometry(), box->geometry());
            QVERIFY(!name->isEnabled());
        }
    }
    // With no box ticked all five boxes are back, and a name still showing would lie over its box.
    click(ticked);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(!child<QLabel>(w, qPrintable(QStringLiteral("sizeName%1").arg(i)))->isVisible());
}

void TestForm3::storeSheetTextsShowWhole()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The picture itself is not used: rendering makes Qt bring pending layout and style up to
    // date, so the widths measured below are final.
    w->grab();
    // Each paper's name and size whole in its choice.
    auto *paper = child<QComboBox>(w, "storeSheetPaper");
    for (int i = 0; i < paper->count(); ++i) {
        QStyleOptionComboBox option;
        option.initFrom(paper);
        // The style's text field leaves out the frame and the arrow, so this is the room the text
        // really has, less than the combo box's full width.
        const QRect field =
            paper->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, paper);
        QVERIFY2(paper->fontMetrics().horizontalAdvance(paper->itemText(i)) <= field.width(),
                 qPrintable(paper->itemText(i)));
    }
    // The note at a size that can be read, as the band's other texts.
    auto *note = child<QLabel>(w, "storeSheetNote");
    // pointSizeF() is -1 for a font set in pixels, so the note's font must be given in points to
    // pass.
    QVERIFY2(note->font().pointSizeF() >= 9, qPrintable(QString::number(note->font().pointSizeF())));
}

void TestForm3::noSizeTickedIsMessageWithoutBeep()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *box = child<QCheckBox>(w, "Check3");
    // Ticking and unticking covers the case where a choice was made and taken back, and not just a
    // window never touched.
    click(box);
    click(box);
    click(child<QPushButton>(w, "Command2"));
    const QList<FakePlatform::Shown> expected = {{false, QStringLiteral("サイズが選択されていません")}};
    QCOMPARE(f.fake->shown, expected);
    QCOMPARE(f.fake->printerDialogs, 0);
}

// Cells are the named size in 0.1 mm plus 5 each way: 3 x 2.5 cm gives 305 by 255.
void TestForm3::singleSizeSheet_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("index"); // display index of the size printed
    QTest::addColumn<int>("cellHeight");
    QTest::addColumn<int>("cellWidth");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("columns");
    // Boxes and displays run in opposite directions: Check n prints display 5 - n, so Check1 takes
    // display 4 and Check5 display 0.
    QTest::newRow("３＊２．５") << "Check1" << 4 << 305 << 255 << 8 << 7;
    QTest::newRow("３．５＊２．５") << "Check2" << 3 << 355 << 255 << 7 << 7;
    QTest::newRow("４＊３") << "Check3" << 2 << 405 << 305 << 7 << 6;
    QTest::newRow("４．５＊３．５") << "Check4" << 1 << 455 << 355 << 6 << 5;
    QTest::newRow("５＊５") << "Check5" << 0 << 505 << 505 << 5 << 3;
}

void TestForm3::singleSizeSheet()
{
    QFETCH(QString, box);
    QFETCH(int, index);
    QFETCH(int, cellHeight);
    QFETCH(int, cellWidth);
    QFETCH(int, rows);
    QFETCH(int, columns);

    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *panel = child<QWidget>(w, "pnl_wait");
    QVERIFY(panel && !panel->isVisible());
    // Set from inside the faked dialog. It starts as false, so the check that the panel was up
    // fails if the dialog never ran.
    bool panelDuringDialog = false;
    const QString pdf = f.pdf(QStringLiteral("sheet.pdf"));
    f.fake->printerAnswer = [&](QPrinter &printer) {
        panelDuringDialog = panel->isVisible();
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    };

    click(w->findChild<QCheckBox *>(box));
    // The whole run happens inside this click: panel up, dialog, printing, panel down. The checks
    // after it therefore need no waiting.
    click(child<QPushButton>(w, "Command2"));

    QVERIFY(f.fake->shown.isEmpty());
    QCOMPARE(f.fake->printerDialogs, 1);
    QVERIFY(panelDuringDialog);
    QVERIFY(!panel->isVisible());
    QVERIFY(child<QPushButton>(w, "Command2")->isVisible());
    QVERIFY(child<QPushButton>(w, "Command1")->isVisible());
    verifySheet(pdf, QStringLiteral("イメ－ジ印刷中"), grid(cellHeight, cellWidth, rows, columns, kColours[index]));

    // The photo goes in once, at its own pixels.
    QString error;
    const auto images = pdfImages(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // pdfImages has a row for each copy drawn, for example 56 for the 8 x 7 sheet, but all of them
    // must refer to one object: the photo is stored once and drawn many times.
    QCOMPARE(distinctObjects(images), 1);
    const auto extracted = extractImages(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(extracted.size(), images.size());
    // Equality with the display's image shows that the photo was neither rescaled nor compressed
    // with loss on its way into the file.
    for (const QImage &image : extracted)
        QCOMPARE(image, w->display(index)->image());
}

void TestForm3::allSizesSheetKeepsTheJobTextOfTheLastSingleSize()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *panel = child<QWidget>(w, "pnl_wait");
    bool panelDuringDialog = false;
    // The handler holds this by reference, so changing it before a click sends the next sheet to
    // another file.
    QString pdf;
    f.fake->printerAnswer = [&](QPrinter &printer) {
        panelDuringDialog = panel->isVisible();
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        return true;
    };

    // Before any single size: no job text.
    pdf = f.pdf(QStringLiteral("all-first.pdf"));
    click(child<QPushButton>(w, "Command3"));
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(panelDuringDialog);
    QVERIFY(!panel->isVisible());
    // The window has printed no single size yet, so the PDF title is empty.
    verifySheet(pdf, QString(), allSizes());
    QString error;
    const auto images = pdfImages(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // 3 + 5 + 6 + 7 + 7 copies, drawn from one stored image per size.
    QCOMPARE(images.size(), 28);
    QCOMPARE(distinctObjects(images), 5);

    // A single size sets it; the all-sizes sheet then keeps it.
    pdf = f.pdf(QStringLiteral("single.pdf"));
    click(child<QCheckBox>(w, "Check5"));
    click(child<QPushButton>(w, "Command2"));
    pdf = f.pdf(QStringLiteral("all-after.pdf"));
    // Check5 is still ticked here. The all-sizes sheet must come out the same as before, apart
    // from its title.
    click(child<QPushButton>(w, "Command3"));
    QVERIFY(f.fake->shown.isEmpty());
    verifySheet(pdf, QStringLiteral("イメ－ジ印刷中"), allSizes());
}

void TestForm3::allSizesRowWithoutImageIsBlank()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(w);
    // The display of B holds no image.
    w->display(1)->clear();
    const QString pdf = f.pdf(QStringLiteral("all.pdf"));
    f.fake->pdfOutput = pdf;
    w->printAllSizes();
    QVERIFY(f.fake->shown.isEmpty());
    // Row 1 stays blank and the rows below do not move up.
    verifySheet(pdf, QString(), allSizes({1}));
}

void TestForm3::cancelledDialogEndsQuietly_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("single size") << "Command2";
    QTest::newRow("all sizes") << "Command3";
}

void TestForm3::cancelledDialogEndsQuietly()
{
    QFETCH(QString, button);
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *panel = child<QWidget>(w, "pnl_wait");
    const QString pdf = f.pdf(QStringLiteral("never.pdf"));
    bool panelDuringDialog = false;
    f.fake->printerAnswer = [&](QPrinter &printer) {
        panelDuringDialog = panel->isVisible();
        // The output is set even though the dialog is then cancelled: if the window printed all
        // the same, the file would exist and the test would fail.
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        // Returning false is the user's cancel.
        return false;
    };
    click(child<QCheckBox>(w, "Check1"));
    click(w->findChild<QPushButton *>(button));
    QCOMPARE(f.fake->printerDialogs, 1);
    QVERIFY(panelDuringDialog);
    QVERIFY(f.fake->shown.isEmpty());
    QVERIFY(!panel->isVisible());
    QVERIFY(!QFile::exists(pdf));

    // A cancelled single size does not set the job text of the all-sizes sheet.
    const QString all = f.pdf(QStringLiteral("all.pdf"));
    // With the handler removed, the next dialog is answered through pdfOutput and accepted.
    f.fake->printerAnswer = nullptr;
    f.fake->pdfOutput = all;
    w->printAllSizes();
    verifySheet(all, QString(), allSizes());
}

void TestForm3::printerThatCannotOpenIsReported()
{
    Fixture f;
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *panel = child<QWidget>(w, "pnl_wait");
    // A printer whose output cannot be opened.
    f.fake->pdfOutput = f.pdf(QStringLiteral("no-such-folder/sheet.pdf"));
    bool panelDuringMessage = true;
    f.fake->onShown = [&](const FakePlatform::Shown &) { panelDuringMessage = panel->isVisible(); };

    for (const char *button : {"Command2", "Command3"}) {
        // Drops the message of the round before, so that the count of one holds for each button.
        f.fake->clear();
        click(child<QCheckBox>(w, "Check1"));
        // A click toggles the box, which may still be ticked from the round before. A second click
        // then ticks it again, so both rounds start with a size chosen.
        if (!child<QCheckBox>(w, "Check1")->isChecked())
            click(child<QCheckBox>(w, "Check1"));
        click(child<QPushButton>(w, button));
        QCOMPARE(f.fake->shown.size(), 1);
        const FakePlatform::Shown shown = f.fake->shown.front();
        QVERIFY(shown.beep);
        // The failure's own text, then its code in parentheses.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\S.*\\(\\d+\\)$")).match(shown.text).hasMatch(),
                 qPrintable(shown.text));
        // The panel has to be taken down before the message appears, not after it is dismissed.
        QVERIFY(!panelDuringMessage);
        QVERIFY(!panel->isVisible());
        QVERIFY(w->isEnabled());
    }
}

void TestForm3::closingReopensTheMainWindow()
{
    for (const bool byButton : {true, false}) {
        Fixture f;
        auto &nav = Navigator::instance();
        // Opened beforehand so that there is something for the closing to take along: the print
        // window must close both of these too.
        nav.open(Role::Help);
        nav.open(Role::NameEntry);
        auto *w = f.open();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Makes sure that the main window found afterwards was opened by the closing. From the
        // close on, w may be deleted and must not be used.
        QVERIFY(!nav.isLoaded(Role::Main));
        if (byButton)
            click(child<QPushButton>(w, "Command1"));
        else
            w->close(); // the close box
        QVERIFY(!nav.isLoaded(Role::PrintBySize));
        QVERIFY(!nav.isLoaded(Role::Help));
        QVERIFY(!nav.isLoaded(Role::NameEntry));
        QVERIFY(nav.isLoaded(Role::Main));
        QVERIFY(nav.window(Role::Main)->isVisible());
        QVERIFY(nav.window(Role::Main)->isEnabled());
    }
}

void TestForm3::sizesReadOffTheGuiThread()
{
    // D is missing, so the test also covers the message and the empty display after a read that
    // was held up.
    Fixture f("D");
    LatchLoader latch;
    // Takes the place of the registration made by Fixture, with a loader whose reads wait until
    // latch.open(). The factory and the loader refer to latch, which must outlive their use.
    Navigator::instance().registerWindow(
        Role::PrintBySize, [&](const OpenArgs &args) { return new print::PrintWindow(args, latch.loader()); });
    // Not f.open(): that waits for the background work, which cannot end while the latch holds the
    // reads.
    auto *w = qobject_cast<print::PrintWindow *>(Navigator::instance().open(Role::PrintBySize));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The first read waits at the latch while the event loop runs; the window is disabled.
    bool fired = false;
    // The timer can fire only if the event loop runs, which shows that the pending read does not
    // block the GUI thread.
    QTimer::singleShot(10, this, [&] { fired = true; });
    QTRY_VERIFY(fired);
    QVERIFY(w->isLoading());
    QVERIFY(!w->isEnabled());
    for (int i = 0; i < 5; ++i)
        QVERIFY(!w->display(i)->hasImage());
    QVERIFY(f.fake->shown.isEmpty());

    // The latch has to be opened before the wait, or the reads would never finish.
    latch.open();
    finishBackgroundWork();
    QVERIFY(latch.allOffThisThread());
    QStringList paths;
    for (const QChar code : kSizeCodes)
        paths << size_image_path(code, kTitle);
    // All five files are asked for in the order A to E. D is among them: its absence is found by
    // trying to read it.
    QCOMPARE(latch.paths(), paths);
    QVERIFY(!w->isLoading());
    QVERIFY(w->isEnabled());
    // As a reading on the GUI thread left it: one message, D alone empty, the first box
    // with the focus.
    const QList<FakePlatform::Shown> expected = {
        {true, QStringLiteral("読み込み設定していません。「読み込み」してください")}};
    QCOMPARE(f.fake->shown, expected);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(w->display(i)->hasImage(), kSizeCodes[i] != u'D');
    // focusWidget() is null while no window of the application is active, so the activation is
    // waited for first.
    QVERIFY(QTest::qWaitForWindowActive(w));
    QCOMPARE(QApplication::focusWidget(), child<QCheckBox>(w, "Check1"));
}

void TestForm3::closingWhileReadingIsSafe()
{
    Fixture f;
    LatchLoader latch;
    Navigator::instance().registerWindow(
        Role::PrintBySize, [&](const OpenArgs &args) { return new print::PrintWindow(args, latch.loader()); });
    // A QPointer, because the window is deleted after closing and the test must see that happen
    // through a pointer that turns null.
    QPointer<print::PrintWindow> w = qobject_cast<print::PrintWindow *>(Navigator::instance().open(Role::PrintBySize));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The window goes at once, back to the main window; the reads end by themselves.
    QVERIFY(w->close());
    QVERIFY(!Navigator::instance().isLoaded(Role::PrintBySize));
    QVERIFY(Navigator::instance().isLoaded(Role::Main));
    // The deletion may be left to the event loop, so it is waited for. The latch opens after it,
    // which makes the results arrive when there is no window left to take them.
    QTRY_VERIFY(w.isNull());
    latch.open();
    finishBackgroundWork();
    // Late results are dropped without a message.
    QVERIFY(f.fake->shown.isEmpty());
}

void TestForm3::freeSizeOpensTheEntryWindow()
{
    Fixture f;
    auto &nav = Navigator::instance();
    auto *w = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // The counter is static and counts the stubs of every role across all tests, so just the
    // difference is meaningful.
    const int mainsBefore = StubWindow::created;
    click(child<QPushButton>(w, "Command6"));
    QVERIFY(!nav.isLoaded(Role::PrintBySize));
    QVERIFY(nav.isLoaded(Role::FreeSizeEntry));
    QVERIFY(nav.window(Role::FreeSizeEntry)->isVisible());
    // This window's closing opened the main window; the entry window closed it again.
    QCOMPARE(StubWindow::created, mainsBefore + 1);
    QVERIFY(!nav.isLoaded(Role::Main));
}

// A panel cell's text as it reads, without its markup.
QString plain(const QLabel *label)
{
    // A missing label gives an empty text, so a check for its content fails with a report instead
    // of crashing.
    return label ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : QString();
}

// The stored marks decide whether there are checks at all, the working image whether the face can
// be judged. Passport and general photos differ in title and limits.
void TestForm3::checkPanel_data()
{
    QTest::addColumn<bool>("marks");
    QTest::addColumn<bool>("working");
    QTest::addColumn<bool>("passport");
    QTest::addColumn<QString>("note");
    QTest::newRow("passport") << true << true << true << "";
    QTest::newRow("general") << true << true << false << "";
    QTest::newRow("no working image") << true << false << true << "作業画像を読み込めないため、顔は確かめられません";
    QTest::newRow("no marks") << false << true << true << "顔の目印が保存されていません";
}

// The panel in place of the readout: the sizes from the stored marks, the face's checks
// from the working image, marks and values in text, what to do in the tooltips.
void TestForm3::checkPanel()
{
    QFETCH(bool, marks);
    QFETCH(bool, working);
    QFETCH(bool, passport);
    QFETCH(QString, note);
    Fixture f;
    // Document kind, working image and marks must all be in place before open(), since the panel
    // is compared as the opening leaves it.
    QVERIFY(storeDocument(passport ? Document::Passport : Document::General));
    if (working) {
        // QFile::copy neither creates folders nor overwrites a file, so the folder is made first.
        QDir().mkpath(workingFolder());
        QVERIFY(
            QFile::copy(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")), working_image_path(kTitle)));
    }
    if (marks)
        test::changeSession([](PhotoSession &session) { session.landmarks = Landmarks{15, 225, 178}; });
    auto *w = f.open();
    QVERIFY(w);
    // The wait inside open() covers the checks as well as the reading of the sizes.
    QVERIFY(!w->isChecking());
    CheckPanel *panel = w->checkPanel();
    QCOMPARE(panel->objectName(), QStringLiteral("checkPanel"));
    QCOMPARE(child<QLabel>(w, "checksTitle")->text(),
             passport ? QStringLiteral("写真の確認（パスポート）") : QStringLiteral("写真の確認（一般）"));
    auto *shownNote = child<QLabel>(panel, "checkNote");
    // With no note expected, both a missing label and an empty one are accepted.
    QCOMPARE(shownNote ? shownNote->text() : QString(), note);
    if (!marks) {
        // Without marks the note is all the panel has, and none of the cells looked up below would
        // exist.
        QVERIFY(panel->checks().empty());
        return;
    }
    // 15 checks need only the marks, and the working image adds 8 more. The cast gives QCOMPARE
    // the same type on both sides.
    QCOMPARE(panel->checks().size(), std::size_t(working ? 23 : 15));
    auto *headB = child<QLabel>(panel, "check_head_mm_B");
    QVERIFY(headB);
    if (passport) {
        // Cut to the rule: 34 mm, within 32-36, said with its mark and its limit.
        QVERIFY2(plain(headB).contains(QStringLiteral("○ 34.")), qPrintable(plain(headB)));
        QVERIFY2(plain(headB).contains(QStringLiteral("32.0–36.0")), qPrintable(plain(headB)));
    } else {
        // The general photo is marked with a dash in place of a verdict.
        QVERIFY2(plain(headB).contains(QStringLiteral("－ 27.")), qPrintable(plain(headB)));
    }
    // The head top 15 px under the photo's edge: white above, marked and told (the
    // photo's size is that of the working image).
    auto *marginB = child<QLabel>(panel, "check_margin_mm_B");
    if (working)
        QVERIFY2(plain(marginB).contains(QStringLiteral("△")) && plain(marginB).contains(QStringLiteral("⚠")),
                 qPrintable(plain(marginB)));
    // The amount of white is told exactly when there is a working image. The margin cell itself is
    // there in both cases.
    QCOMPARE(marginB->toolTip().contains(QStringLiteral("mm 白")), working);
    // The resolution is judged with or without the working image.
    QVERIFY(plain(child<QLabel>(panel, "check_resolution_ppi_A")).contains(QStringLiteral("×")));
    if (working) {
        auto *background = child<QLabel>(panel, "check_background");
        QVERIFY(background);
        QVERIFY(plain(background).contains(QStringLiteral("×")));
        QVERIFY2(background->toolTip().contains(QStringLiteral("無地で明るい背景")), qPrintable(background->toolTip()));
    } else {
        // A check that cannot be made has no cell at all, and is not shown as failed.
        QVERIFY(!child<QLabel>(panel, "check_background"));
    }
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestForm3)
#include "test_form3.moc"
