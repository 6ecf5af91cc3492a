// The print preview: the page it shows is the printed page, it is reached by controls of
// our own that cover none of the layout table's, and its "印刷" prints.
#include "print/previewwindow.h"
#include "print/printwindow.h"
#include "print/trimmingwindow.h"

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "imaging/display.h"
#include "print/print.h"
#include "print/printrun.h"
#include "print/storesheet.h"

#include "fakeplatform.h"
#include "pdfsheet.h"
#include "stubwindow.h"
#include "testenvironment.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace pictra;
using namespace pictra::test;

namespace {

const QString kTitle = QStringLiteral("photo.jpg");
const QRgb kColours[5] = {qRgb(240, 160, 160), qRgb(160, 230, 160), qRgb(160, 170, 240), qRgb(230, 220, 140),
                          qRgb(220, 150, 230)};

void writeSizeImages()
{
    QDir().mkpath(photoFolder());
    for (int i = 0; i < 5; ++i)
        QVERIFY(flatPhoto(kColours[i], 40 + i, 48 + i).save(size_image_path(kSizeCodes[i], kTitle), "PNG"));
}

bool near(QRgb a, QRgb b)
{
    constexpr int kTolerance = 40;
    return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance
           && std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

// Equal within rounding: every pixel of a has its colour in b at the same place or one
// pixel away (an edge that falls on a pixel boundary may go either way), and so has b's.
QString rasterDifference(const QImage &a, const QImage &b)
{
    if (std::abs(a.width() - b.width()) > 1 || std::abs(a.height() - b.height()) > 1)
        return QStringLiteral("sizes %1x%2 and %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
    const int w = std::min(a.width(), b.width());
    const int h = std::min(a.height(), b.height());
    const auto oneWay = [&](const QImage &x, const QImage &y, const char *name) -> QString {
        for (int py = 0; py < h; ++py) {
            for (int px = 0; px < w; ++px) {
                const QRgb c = x.pixel(px, py);
                bool found = false;
                for (int dy = -1; dy <= 1 && !found; ++dy)
                    for (int dx = -1; dx <= 1 && !found; ++dx) {
                        const int qx = px + dx, qy = py + dy;
                        found = qx >= 0 && qy >= 0 && qx < w && qy < h && near(c, y.pixel(qx, qy));
                    }
                if (!found)
                    return QStringLiteral("%1 pixel (%2, %3) #%4 has no match")
                        .arg(QLatin1String(name))
                        .arg(px)
                        .arg(py)
                        .arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
            }
        }
        return QString();
    };
    QString d = oneWay(a, b, "preview");
    return d.isEmpty() ? oneWay(b, a, "printed") : d;
}

struct Fixture
{
    TestEnvironment env;
    FakePlatformGuard fake;
    Fixture()
    {
        registerShellStubs();
        print::registerWindows();
        test::changeSession([&](PhotoSession &session) { session.title = kTitle; });
        writeSizeImages();
    }
    QString pdf(const QString &name) const { return env.home() + u'/' + name; }
};

template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

// The controls of our own must lie clear of every control the layout table places.
QString overlapProblem(QWidget *window, const QStringList &own)
{
    const QList<QWidget *> children = window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *mine : children) {
        if (!own.contains(mine->objectName()))
            continue;
        for (QWidget *theirs : children) {
            if (own.contains(theirs->objectName()) || theirs->objectName().isEmpty())
                continue;
            if (mine->geometry().intersects(theirs->geometry()))
                return mine->objectName() + QStringLiteral(" covers ") + theirs->objectName();
        }
        if (!window->rect().contains(mine->geometry()))
            return mine->objectName() + QStringLiteral(" lies outside the window");
    }
    return QString();
}

} // namespace

class TestPreview : public QObject
{
    Q_OBJECT

private slots:
    void previewEqualsThePrintedPage_data();
    void previewEqualsThePrintedPage();
    void printWindowPreviews();
    void trimmingWindowPreview();
    void ownControlsCoverNoneOfTheTables();
    void printWindowExportsAStoreSheet();
};

void TestPreview::previewEqualsThePrintedPage_data()
{
    QTest::addColumn<double>("dpi");
    QTest::newRow("96 dpi") << 96.0;
    QTest::newRow("72 dpi") << 72.0;
    QTest::newRow("150 dpi") << 150.0;
}

void TestPreview::previewEqualsThePrintedPage()
{
    QFETCH(double, dpi);
    Fixture f;
    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i] = flatPhoto(kColours[i], 40, 48);
    const print::Sheet sheet = print::allSizesSheet(images, QString());

    f.fake->pdfOutput = f.pdf(QStringLiteral("all.pdf"));
    QCOMPARE(print::runPrint(nullptr, nullptr, sheet, QString()), print::RunEnd::Printed);
    QString error;
    const QImage printed = rasterise(f.fake->pdfOutput, dpi, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    auto preview = print::PreviewWindow::renderPage(sheet, dpi);
    QVERIFY(preview);
    QCOMPARE(preview->size(), QSize(qRound(210 / 25.4 * dpi), qRound(297 / 25.4 * dpi)));
    const QString difference = rasterDifference(preview->convertToFormat(QImage::Format_RGB32), printed);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));

    // The comparison sees a copy that moved by two pixels.
    print::Sheet moved = sheet;
    for (print::Band &b : moved.parts[2].columns) {
        b.from += int(std::ceil(2 * 254 / dpi));
        b.to += int(std::ceil(2 * 254 / dpi));
    }
    auto wrong = print::PreviewWindow::renderPage(moved, dpi);
    QVERIFY(!rasterDifference(wrong->convertToFormat(QImage::Format_RGB32), printed).isEmpty());
}

void TestPreview::printWindowPreviews()
{
    Fixture f;
    auto *w = qobject_cast<print::PrintWindow *>(Navigator::instance().open(Role::PrintBySize));
    finishBackgroundWork();
    QVERIFY(w);
    f.fake->clear();
    // Nothing ticked: the same message as "印刷".
    child<QPushButton>(w, "previewOneSize")->click();
    QCOMPARE(f.fake->texts(), QStringList{QStringLiteral("サイズが選択されていません")});
    QVERIFY(!w->findChild<print::PreviewWindow *>());

    child<QCheckBox>(w, "Check1")->click(); // 3 x 2.5
    child<QPushButton>(w, "previewOneSize")->click();
    auto *preview = w->findChild<print::PreviewWindow *>();
    QVERIFY(preview);
    QVERIFY(preview->isVisible());
    QCOMPARE(f.fake->printerDialogs, 0); // nothing printed yet
    // The page at its scale: the first copy's frame 10 mm from the corner, 56 copies of E's colour.
    const double perMm = preview->dotsPerInch() / 25.4;
    QVERIFY(near(preview->page().pixel(int(20 * perMm), int(20 * perMm)), kColours[4]));
    QVERIFY(near(preview->page().pixel(int(5 * perMm), int(5 * perMm)), qRgb(255, 255, 255)));

    // Its "印刷" prints the same sheet through the window's own run and closes it.
    f.fake->pdfOutput = f.pdf(QStringLiteral("one.pdf"));
    QPointer<print::PreviewWindow> guard(preview);
    child<QPushButton>(preview, "previewPrint")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(guard.isNull());
    QCOMPARE(f.fake->printerDialogs, 1);
    QVERIFY(QFileInfo(f.fake->pdfOutput).size() > 0);

    // "キャンセル" closes without printing.
    child<QPushButton>(w, "previewAllSizes")->click();
    preview = w->findChild<print::PreviewWindow *>();
    QVERIFY(preview);
    guard = preview;
    child<QPushButton>(preview, "previewCancel")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(guard.isNull());
    QCOMPARE(f.fake->printerDialogs, 1);
    w->close();
}

void TestPreview::trimmingWindowPreview()
{
    Fixture f;
    // No photo to trim: said so, and no preview.
    test::changeSession([&](PhotoSession &session) {
        session.freeSize.heightMm = QStringLiteral("45");
        session.freeSize.widthMm = QStringLiteral("35");
        session.freeSize.ratio = 45.0 / 35.0;
    });
    auto *w = qobject_cast<print::TrimmingWindow *>(Navigator::instance().open(Role::Trimming));
    finishBackgroundWork();
    QVERIFY(w);
    f.fake->clear();
    child<QPushButton>(w, "previewSheet")->click();
    QCOMPARE(f.fake->shown.size(), 1);
    QVERIFY(!w->findChild<print::PreviewWindow *>());

    // With a photo, the preview shows the 5 x 5 copies of 45 x 35 mm of the selection.
    QImage photo = flatPhoto(kColours[1], 900, 1200);
    w->display()->setImage(photo);
    w->display()->setSelection(100, 100, 450, 550);
    child<QPushButton>(w, "previewSheet")->click();
    auto *preview = w->findChild<print::PreviewWindow *>();
    QVERIFY2(preview, qPrintable(f.fake->texts().join(u'|')));
    const double perMm = preview->dotsPerInch() / 25.4;
    QVERIFY(near(preview->page().pixel(int(180 * perMm), int(230 * perMm)), kColours[1])); // last copy
    QVERIFY(near(preview->page().pixel(int(188 * perMm), int(240 * perMm)), qRgb(255, 255, 255)));
    // Its "印刷" is the window's own.
    f.fake->pdfOutput = f.pdf(QStringLiteral("free.pdf"));
    child<QPushButton>(preview, "previewPrint")->click();
    QCOMPARE(f.fake->printerDialogs, 1);
    QVERIFY(QFileInfo(f.fake->pdfOutput).size() > 0);
    w->close();
}

void TestPreview::ownControlsCoverNoneOfTheTables()
{
    Fixture f;
    auto *p = Navigator::instance().open(Role::PrintBySize);
    finishBackgroundWork();
    QVERIFY(p);
    QString problem = overlapProblem(p, {"previewOneSize",
                                         "previewAllSizes",
                                         "checksTitle",
                                         "checkPanel",
                                         "storeSheetTitle",
                                         "storeSheetPaper",
                                         "storeSheetDpi",
                                         "storeSheetCaptionA",
                                         "storeSheetCaptionB",
                                         "storeSheetCaptionC",
                                         "storeSheetCaptionD",
                                         "storeSheetCaptionE",
                                         "storeSheetCopiesA",
                                         "storeSheetCopiesB",
                                         "storeSheetCopiesC",
                                         "storeSheetCopiesD",
                                         "storeSheetCopiesE",
                                         "storeSheetFolder",
                                         "storeSheetChooseFolder",
                                         "storeSheetExport",
                                         "storeSheetNote"});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    p->close();
    auto *t = Navigator::instance().open(Role::Trimming);
    finishBackgroundWork();
    QVERIFY(t);
    problem = overlapProblem(t, {"previewSheet"});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    t->close();
}

void TestPreview::printWindowExportsAStoreSheet()
{
    Fixture f;
    QWidget *w = Navigator::instance().open(Role::PrintBySize);
    finishBackgroundWork();
    QVERIFY(w);
    f.fake->clear();
    // No copies chosen.
    child<QPushButton>(w, "storeSheetExport")->click();
    QCOMPARE(f.fake->texts(), QStringList{QStringLiteral("枚数が指定されていません")});

    // Into the offered folder, made on first use: 2 x B and 4 x E on L at 300 dpi.
    QCOMPARE(child<QLineEdit>(w, "storeSheetFolder")->text(), print::defaultSheetFolder());
    QVERIFY(!QFileInfo::exists(print::defaultSheetFolder()));
    child<QSpinBox>(w, "storeSheetCopiesB")->setValue(2);
    child<QSpinBox>(w, "storeSheetCopiesE")->setValue(4);
    f.fake->clear();
    child<QPushButton>(w, "storeSheetExport")->click();
    // Written on a worker: the window waits, disabled, and says nothing until it is done.
    QVERIFY(!w->isEnabled());
    QVERIFY(f.fake->shown.isEmpty());
    finishBackgroundWork();
    QVERIFY(w->isEnabled());
    const QString path = QDir(print::defaultSheetFolder()).filePath(QStringLiteral("photo_L_300dpi.jpg"));
    QCOMPARE(QImageReader(path).size(), QSize(1051, 1500));
    QCOMPARE(f.fake->shown.size(), 1);
    QVERIFY(!f.fake->shown[0].beep);
    QVERIFY(f.fake->shown[0].text.contains(QDir::toNativeSeparators(path)));

    // A folder picked in the dialog, 2L at 350 dpi; the mix does not fit L any more.
    const QString picked = f.env.home() + QStringLiteral("/picked");
    QVERIFY(QDir().mkpath(picked));
    f.fake->folderAnswers.push_back(picked);
    child<QPushButton>(w, "storeSheetChooseFolder")->click();
    QCOMPARE(child<QLineEdit>(w, "storeSheetFolder")->text(), picked);
    child<QComboBox>(w, "storeSheetPaper")->setCurrentIndex(1);
    child<QComboBox>(w, "storeSheetDpi")->setCurrentIndex(1);
    child<QPushButton>(w, "storeSheetExport")->click();
    finishBackgroundWork();
    QCOMPARE(QImageReader(QDir(picked).filePath(QStringLiteral("photo_2L_350dpi.jpg"))).size(), QSize(1750, 2453));

    child<QComboBox>(w, "storeSheetPaper")->setCurrentIndex(0);
    child<QSpinBox>(w, "storeSheetCopiesA")->setValue(3);
    f.fake->clear();
    child<QPushButton>(w, "storeSheetExport")->click();
    finishBackgroundWork();
    QCOMPARE(f.fake->shown.size(), 1);
    QVERIFY(f.fake->shown[0].beep);
    QVERIFY(f.fake->shown[0].text.contains(QStringLiteral("収まりません")));
    QVERIFY(!QFileInfo::exists(QDir(picked).filePath(QStringLiteral("photo_L_350dpi.jpg"))));
    w->close();
}

QTEST_MAIN(TestPreview)
#include "test_preview.moc"
