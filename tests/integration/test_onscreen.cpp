// What every window shows and takes on screen with the fonts a user has: captions that
// fit their controls, bold text in a real bold face on the design font's baselines, and
// check boxes that take a click on their whole place.
#include "app/background.h"
#include "app/controls.h"
#include "app/layout.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/display.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include "allwindows.h"
#include "fakeplatform.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QPainter>
#include <QRawFont>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocumentFragment>

using namespace pictra;

namespace {

const QString kTitle = QStringLiteral("portrait.jpg");

// A stored photo with its working image, its five size images and a name, and every
// window registered.
struct Fixture
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;

    Fixture()
    {
        imaging::configureImageLimits();
        test::registerAllWindows();

        const QImage photo(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
        QVERIFY(!photo.isNull());
        QVERIFY(QDir().mkpath(photoFolder()) && QDir().mkpath(workingFolder()));
        QVERIFY(photo.save(working_image_path(kTitle), "JPEG"));
        for (QChar code : kSizeCodes)
            QVERIFY(photo.copy(100, 0, 300, 400).save(size_image_path(code, kTitle), "JPEG"));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), kTitle));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), env.home() + u'/' + kTitle));
        QVERIFY(write_setting(kSectionAlbumData, working_image_path(kTitle), QStringLiteral("山田　花子")));
        test::changeSession([](PhotoSession &session) { session.title = kTitle; });
    }
};

void press(QWidget *window, const char *name)
{
    auto *button = window->findChild<QPushButton *>(QString::fromLatin1(name));
    QVERIFY2(button && button->isVisible(), name);
    button->click();
    finishBackgroundWork();
}

// A click on the wizard's photo at an image pixel.
void clickPhoto(QWidget *window, QPoint pixel)
{
    auto *display = window->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"));
    QVERIFY(display && display->hasImage());
    QTest::mouseClick(display, Qt::LeftButton, {},
                      imaging::widgetPixelFor(pixel, display->image().size(), display->size()));
}

// Opens the window of a state of the table below, as a user reaches it.
QWidget *openState(const QString &state)
{
    auto &nav = Navigator::instance();
    if (state == u"main")
        return nav.open(Role::Main);
    if (state == u"help")
        return nav.open(Role::Help);
    if (state == u"name entry")
        return nav.open(Role::NameEntry);
    if (state == u"wait notice") {
        nav.showWait();
        return nav.window(Role::Wait);
    }
    if (state == u"progress") {
        auto *progress = qobject_cast<ProgressWindow *>(nav.open(Role::Progress));
        if (progress)
            progress->setPercent(42);
        return progress;
    }
    if (state == u"colour") {
        QWidget *w = nav.open(Role::Colour);
        finishBackgroundWork();
        return w;
    }
    if (state == u"print by size") {
        QWidget *w = nav.open(Role::PrintBySize);
        finishBackgroundWork();
        return w;
    }
    if (state == u"free size entry")
        return nav.open(Role::FreeSizeEntry);
    if (state == u"trimming") {
        // 45 x 35 mm: a ratio of fifteen digits.
        test::changeSession([](PhotoSession &session) {
            session.freeSize = {QStringLiteral("45"), QStringLiteral("35"), 45.0 / 35.0};
        });
        QWidget *w = nav.open(Role::Trimming);
        finishBackgroundWork();
        if (auto *live = w ? w->findChild<QLineEdit *>(QStringLiteral("Text4")) : nullptr)
            live->setText(QStringLiteral("1.28571428571429"));
        return w;
    }
    // The wizard, step by step from the load step.
    test::changeSession([](PhotoSession &session) { session.wizardEntry = WizardEntry::FromMain; });
    QWidget *w = nav.open(Role::Wizard);
    finishBackgroundWork();
    nav.closeWait();
    const QStringList steps{u"load"_qs, u"adjust"_qs, u"head"_qs, u"nose"_qs, u"chin"_qs, u"confirm"_qs, u"name"_qs};
    const qsizetype last = steps.indexOf(state.section(u' ', 1));
    for (qsizetype step = 1; w && step <= last; ++step) {
        switch (step) {
        case 1:
            press(w, "Command1");
            break;
        case 2:
            press(w, "Command7");
            break;
        case 3:
            clickPhoto(w, {256, 15});
            break;
        case 4:
            clickPhoto(w, {225, 120});
            break;
        case 5:
            clickPhoto(w, {230, 178});
            break;
        case 6:
            press(w, "Command5");
            nav.closeWait();
            break;
        }
    }
    return w;
}

// The room a button's style gives its caption.
QRect captionRoom(QAbstractButton *button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const bool box = qobject_cast<QCheckBox *>(button);
    return button->style()->subElementRect(box ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option,
                                           button);
}

// Every shown caption wider than its control, and every outlined frame that runs off
// the window: one line each.
QStringList overflows(QWidget *window)
{
    QStringList found;
    const auto report = [&](QWidget *w, qreal needed, int room) {
        found << QStringLiteral("%1 \"%2\": %3 px in %4 px")
                     .arg(w->objectName(), w->property("text").toString())
                     .arg(needed)
                     .arg(room);
    };
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(window))
            continue;
        const QFontMetricsF metrics(w->font());
        // What lies past the right edge of the widget a control is in is never seen.
        const int cut = std::max(0, w->geometry().right() + 1 - w->parentWidget()->width());
        if (auto *label = qobject_cast<QLabel *>(w); label && !label->text().isEmpty()) {
            const QRect room = label->contentsRect().adjusted(0, 0, -cut, 0);
            // Rich text is measured as it reads, without its markup.
            const QString text = label->textFormat() == Qt::RichText
                                     ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                     : label->text();
            const QRectF wrapped = metrics.boundingRect(QRectF(room), Qt::TextWordWrap | label->alignment(), text);
            const qreal needed = label->wordWrap() ? wrapped.width() : metrics.horizontalAdvance(text);
            if (needed > room.width() + 0.5)
                report(w, needed, room.width());
            // No more lines than the label has room for (one at least), at the design
            // font's line spacing.
            const int lines = label->wordWrap() ? qRound(wrapped.height() / metrics.lineSpacing()) : 1;
            const qreal spacing = layout::designMetrics(w->font()).lineSpacing();
            const int roomLines = std::max(1, int((room.height() + 1) / spacing));
            if (lines > roomLines)
                found << QStringLiteral("%1 \"%2\": %3 lines in room for %4")
                             .arg(w->objectName(), label->text())
                             .arg(lines)
                             .arg(roomLines);
        } else if (auto *button = qobject_cast<QAbstractButton *>(w); button && !button->text().isEmpty()) {
            const qreal needed = metrics.horizontalAdvance(button->text());
            const int room = captionRoom(button).width() - cut;
            if (needed > room)
                report(w, needed, room);
        } else if (auto *box = qobject_cast<ValueBox *>(w)) {
            // The box's text area less its two pixels on either side.
            const qreal needed = metrics.horizontalAdvance(box->text());
            const int room = box->contentsRect().marginsRemoved(box->textMargins()).width() - 4;
            if (needed > room)
                report(w, needed, room);
        } else if (auto *shape = qobject_cast<Shape *>(w); shape && shape->hasBorder()) {
            const QRect place(shape->mapTo(window, QPoint()), shape->size());
            if (!window->rect().contains(place))
                found << QStringLiteral("%1: frame %2,%3 %4x%5 off the window's %6x%7")
                             .arg(w->objectName())
                             .arg(place.x())
                             .arg(place.y())
                             .arg(place.width())
                             .arg(place.height())
                             .arg(window->width())
                             .arg(window->height());
        }
    }
    return found;
}

// Rows of ink (not background) in an image of a control: first and last.
std::pair<int, int> inkRows(const QImage &image, QRgb background)
{
    int first = -1, last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) {
                if (first < 0)
                    first = y;
                last = y;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

class TestOnScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void captionsFitTheirControls_data();
    void captionsFitTheirControls();
    void clientAreaAsDesigned_data();
    void clientAreaAsDesigned();
    void boldIsARealBoldFace_data();
    void boldIsARealBoldFace();
    void boldCaptionSitsWhereTheDesignFontDoes();
    void captionTooWideShrinksThenGrows();
    void checkBoxTakesClicksOnItsWholePlace_data();
    void checkBoxTakesClicksOnItsWholePlace();
};

void TestOnScreen::initTestCase()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    layout::installFontSubstitutes();
}

void TestOnScreen::captionsFitTheirControls_data()
{
    QTest::addColumn<QString>("state");
    for (const char *state : {"main", "help", "name entry", "wait notice", "progress", "wizard load", "wizard adjust",
                              "wizard head", "wizard nose", "wizard chin", "wizard confirm", "wizard name", "colour",
                              "print by size", "free size entry", "trimming"})
        QTest::newRow(state) << QString::fromLatin1(state);
}

void TestOnScreen::captionsFitTheirControls()
{
    QFETCH(QString, state);
    Fixture f;
    QWidget *window = openState(state);
    QVERIFY(window && window->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Paint once: a caption is fitted at the latest when it is drawn.
    window->grab();
    const QStringList found = overflows(window);
    QVERIFY2(found.isEmpty(), qPrintable(found.join(u'\n')));
}

void TestOnScreen::clientAreaAsDesigned_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("width"); // twips
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("heldOpen"); // grown by the margin past a control that reaches out

    QTest::newRow("main, widened to its set-up frame") << "main" << 8415 << 7620 << true;
    QTest::newRow("help") << "help" << 7365 << 4200 << false;
    QTest::newRow("wait notice") << "wait notice" << 4680 << 30 << false;
    QTest::newRow("progress") << "progress" << 3900 << 1725 << false;
    QTest::newRow("colour") << "colour" << 6585 << 7065 << false;
    QTest::newRow("print by size, with the store-sheet band and the check panel")
        << "print by size" << 6930 + 4620 + 120 + 5520 + 120 << 5985 << false;
    QTest::newRow("free size entry") << "free size entry" << 5025 << 3195 << false;
    QTest::newRow("trimming, with the preview button") << "trimming" << 8085 << 4950 << false;
}

void TestOnScreen::clientAreaAsDesigned()
{
    QFETCH(QString, state);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, heldOpen);
    Fixture f;
    QWidget *window = openState(state);
    QVERIFY(window && window->isVisible());
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->grab();
    const int margin = heldOpen ? layout::px(layout::kGrowMargin) : 0;
    QCOMPARE(window->size(), QSize(layout::px(width) + margin, layout::px(height)));
}

void TestOnScreen::boldIsARealBoldFace_data()
{
    QTest::addColumn<QString>("family");
    QTest::newRow("gothic") << layout::kGothic;
    QTest::newRow("mincho") << layout::kMincho;
}

void TestOnScreen::boldIsARealBoldFace()
{
    QFETCH(QString, family);
    const QFont bold = layout::font(24, true, family);
    // The face that draws Japanese text is a bold face of its own, not a regular one
    // drawn thicker.
    const QRawFont face = QRawFont::fromFont(bold, QFontDatabase::Japanese);
    QVERIFY(face.isValid());
    QVERIFY2(face.styleName().contains(u"Bold"), qPrintable(face.familyName() + u' ' + face.styleName()));
    QVERIFY(face.weight() >= QFont::Bold);
    QVERIFY(face.supportsCharacter(QChar(u'鼻')));
    QVERIFY2(QFontInfo(bold).styleName().contains(u"Bold"), qPrintable(QFontInfo(bold).styleName()));
    // Regular text keeps the design font's substitute.
    QCOMPARE(QFontInfo(layout::font(24, false, family)).bold(), false);
}

void TestOnScreen::boldCaptionSitsWhereTheDesignFontDoes()
{
    // The same caption in the regular design font and in bold, in labels taller than
    // needed: the ink starts and ends on the same rows (within a pixel or two), so the
    // bold face's taller line box does not push it down and out of tight labels.
    const QColor back(255, 255, 255);
    const auto rows = [&](bool bold) {
        Label label;
        label.setBackColour(back);
        label.setFont(layout::font(24, bold));
        label.setContentsMargins(0, 20, 0, 0);
        label.resize(300, 100);
        label.setText(QStringLiteral("鼻をクリック"));
        return inkRows(label.grab().toImage().convertToFormat(QImage::Format_RGB32), back.rgb());
    };
    const auto regular = rows(false);
    const auto bold = rows(true);
    QVERIFY2(regular.first > 10 && bold.first > 10,
             qPrintable(QStringLiteral("%1 %2").arg(regular.first).arg(bold.first)));
    QVERIFY2(std::abs(regular.first - bold.first) <= 2 && std::abs(regular.second - bold.second) <= 2,
             qPrintable(QStringLiteral("regular rows %1..%2, bold %3..%4")
                            .arg(regular.first)
                            .arg(regular.second)
                            .arg(bold.first)
                            .arg(bold.second)));
}

void TestOnScreen::captionTooWideShrinksThenGrows()
{
    // A window with a label, a button and a check box at 12 pt in a 100 x 30 place.
    QWidget window;
    window.setFixedSize(200, 100);
    auto *label = new Label(&window);
    label->setWordWrap(false);
    auto *button = new Button(&window);
    auto *box = new CheckBox(&window);
    const QFont design = layout::font(12, true);
    for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(button), static_cast<QWidget *>(box)}) {
        w->setGeometry(10, 10, 100, 30);
        w->setFont(design);
    }

    // Fits: the design size.
    label->setText(QStringLiteral("設定"));
    button->setText(QStringLiteral("設定"));
    box->setText(QStringLiteral("設定"));
    for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(button), static_cast<QWidget *>(box)})
        QCOMPARE(w->font().pointSizeF(), 12.0);

    // A little too wide: smaller, not below the floor, and it fits.
    label->setText(QStringLiteral("フリーサイズ印刷"));
    button->setText(QStringLiteral("フリーサイズ印"));
    box->setText(QStringLiteral("４．５＊３．５"));
    for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(button), static_cast<QWidget *>(box)}) {
        QVERIFY2(w->font().pointSizeF() < 12.0, qPrintable(w->property("text").toString()));
        QVERIFY(w->font().pointSizeF() >= 12.0 * CaptionFit::kFloorRatio);
        QCOMPARE(w->geometry(), QRect(10, 10, 100, 30));
    }
    QVERIFY(overflows(&window).isEmpty());

    // Far too wide: the floor, and the label widens and the window grows to hold it.
    label->setText(QStringLiteral("PICTRAのマニュアルはこちらのアドレスにあります"));
    QCOMPARE(label->font().pointSizeF(), 12.0 * CaptionFit::kFloorRatio);
    QVERIFY(label->width() > 100);
    QCOMPARE(label->x(), 10);
    QVERIFY(window.width() >= label->geometry().right() + 1);
    QVERIFY2(overflows(&window).isEmpty(), qPrintable(overflows(&window).join(u'\n')));

    // A shorter text again: back to the design size.
    label->setText(QStringLiteral("設定"));
    QCOMPARE(label->font().pointSizeF(), 12.0);
}

void TestOnScreen::checkBoxTakesClicksOnItsWholePlace_data()
{
    // The size boxes of the print-by-size window: name and place (twips).
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::newRow("３＊２．５") << QStringLiteral("Check1") << QRect(360, 2280, 1455, 375);
    QTest::newRow("３．５＊２．５") << QStringLiteral("Check2") << QRect(2640, 2280, 1455, 375);
    QTest::newRow("４＊３") << QStringLiteral("Check3") << QRect(4800, 2280, 1575, 375);
    QTest::newRow("４．５＊３．５") << QStringLiteral("Check4") << QRect(480, 5400, 1455, 375);
    QTest::newRow("５＊５") << QStringLiteral("Check5") << QRect(2880, 5400, 1575, 375);
}

void TestOnScreen::checkBoxTakesClicksOnItsWholePlace()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    Fixture f;
    AppWindow *window = Navigator::instance().open(Role::PrintBySize);
    finishBackgroundWork();
    QVERIFY(window);
    const QRect r = layout::rect(place.x(), place.y(), place.width(), place.height());

    // The centre of its place, then a point near its right end: each click toggles it.
    bool ticked = false;
    for (const QPoint at : {r.center(), QPoint(r.right() - 2, r.center().y())}) {
        QWidget *hit = window->childAt(at);
        QVERIFY2(hit && hit->objectName() == name, qPrintable(hit ? hit->objectName() : QStringLiteral("nothing")));
        auto *box = qobject_cast<QCheckBox *>(hit);
        QVERIFY(box);
        QTest::mouseClick(box, Qt::LeftButton, {}, box->mapFrom(window, at));
        ticked = !ticked;
        QCOMPARE(box->isChecked(), ticked);
    }
}

QTEST_MAIN(TestOnScreen)
#include "test_onscreen.moc"
