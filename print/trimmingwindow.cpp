#include "print/trimmingwindow.h"

#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "app/background.h"
#include "app/controls.h"
#include "app/layout.h"
#include "app/platform.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "print/numbers.h"
#include "print/previewwindow.h"
#include "print/printrun.h"
#include "print/sheets.h"

namespace pictra::print {

namespace {

const QString kNoPhoto = QStringLiteral("写真がありません。メイン画面の「設定」で写真を読み込んでください");
const QString kNoSelection = QStringLiteral("印刷する範囲を写真の上でドラッグして選んでください");

constexpr QColor kPale = layout::vb(0x00FFC0C0);
constexpr QColor kBlueish = layout::vb(0x00FF8080);
constexpr QColor kFrameBlue = layout::vb(0x00FF0000);

// The selection until the user drags one, in photo pixels.
constexpr int kStoredLeft = 100;
constexpr int kStoredTop = 100;
constexpr int kStoredRight = 800;
constexpr int kStoredBottom = 1100;

QString trimmingHint()
{
    // Runs of ideographic spaces make the label wrap the four pieces onto their own lines.
    return QStringLiteral("白枠の比率を") + QString(37, QChar(0x3000)) + QStringLiteral("に合わせて")
           + QString(8, QChar(0x3000)) + QStringLiteral("トリミングして") + QString(7, QChar(0x3000))
           + QStringLiteral("ください");
}

// The trimming hint: each run of ideographic spaces ends a line, so that the four pieces
// of the hint stand on lines of their own, and the first run leaves two lines after it
// free for the ratio shown over them. A piece too wide for the label wraps where it must.
class HintLabel : public Label
{
public:
    using Label::Label;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QFontMetrics fm(font());
        const int room = width();
        QStringList lines{QString()};
        int used = 0;
        int runs = 0;
        const QString t = text();
        for (qsizetype i = 0; i < t.size();) {
            if (t[i] != QChar(0x3000)) {
                const int w = fm.horizontalAdvance(t[i]);
                if (used + w > room && used > 0) {
                    lines.append(QString());
                    used = 0;
                }
                lines.last().append(t[i]);
                used += w;
                ++i;
                continue;
            }
            while (i < t.size() && t[i] == QChar(0x3000))
                ++i;
            // Two lines for the ratio after the first run.
            if (runs++ == 0)
                lines << QString() << QString();
            lines.append(QString());
            used = 0;
        }
        // Lines follow each other at the font's size, without extra leading.
        const int advance = std::max(1, QFontInfo(font()).pixelSize());
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        // The first baseline where the design font puts it.
        int y = qRound(layout::designMetrics(font()).ascent());
        for (const QString &line : lines) {
            p.drawText(0, y, line);
            y += advance;
        }
    }
};

} // namespace

TrimmingWindow::TrimmingWindow(const OpenArgs &args, PhotoLoader load, QWidget *parent)
    : AppWindow(Role::Trimming, parent)
    , m_session(args.session())
    , m_load(std::move(load))
    , m_file(std::make_shared<imaging::FileControl>())
{
    if (!m_load)
        m_load = [file = m_file](const QString &path) { return file->load(path); };
    setObjectName(QStringLiteral("readfrm1"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("比率に合わせてトリミングしてください"));
    layout::setColours(this, layout::kWindowGrey);
    // The layout table's 6270 x 4950 and, on the right, the preview button of our own.
    layout::setClientSize(this, 8085, 4950);
    buildControls();

    Navigator::instance().close(Role::Main);
    m_display->clear();
    m_display->setRectSelection(true);
    m_targetRatio->setText(ratioText(m_session.freeSize.ratio));
    // A dragged selection keeps the entered height-to-width ratio, so the copies are not
    // stretched.
    m_display->setSelectionRatio(m_session.freeSize.ratio);

    // The working image carries the wizard's turn and colour; the source photo stands in
    // when it cannot be read.
    layout::moveOnScreen(this, 0, 0);
    imageLoad(m_session.currentWorkingImagePath(), m_session.sourcePath);
}

TrimmingWindow::~TrimmingWindow()
{
    // A read still running ends by itself: it holds nothing of the window. One still
    // queued is dropped.
    m_file->requestAbort();
    m_reads.stopAll(false);
}

void TrimmingWindow::buildControls()
{
    auto *frame = makeControl<Shape>(this, "Shape1", 4200, 360, 1935, 3015);
    frame->setKind(Shape::Kind::RoundedRectangle);
    frame->setBorderColour(kFrameBlue);
    auto *behindText = makeControl<Shape>(this, "Shape3", 4320, 1080, 1695, 615);
    behindText->setBorderColour(QColor());
    behindText->setFillColour(kPale);
    // Inside the frame: the table's 2055 twips reach past it.
    auto *behindRatio = makeControl<Shape>(this, "Shape2", 4320, 2040, 1695, 495);
    behindRatio->setBorderColour(QColor());
    behindRatio->setFillColour(kBlueish);

    m_display = makeControl<imaging::ImageDisplay>(this, "ImgKitDisp1", 120, 120, 3975, 4695);
    m_display->setBackColour(layout::vb(0x00C0E0FF));
    connect(m_display, &imaging::ImageDisplay::mouseMoved, this, &TrimmingWindow::showLiveRatio);

    auto *heading = makeControl<Label>(this, "Label5", 4320, 240, 1695, 495);
    heading->setText(QStringLiteral("縦横比率"));
    heading->setFont(layout::font(18));
    heading->setForeColour(Qt::white);
    heading->setBackColour(kBlueish);
    heading->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

    m_liveRatio = makeControl<ValueBox>(this, "Text4", 4320, 720, 1695, 855);
    m_liveRatio->setFont(layout::font(48, true));
    m_liveRatio->setFrame(false);
    m_liveRatio->setAlignment(Qt::AlignCenter);
    layout::setColours(m_liveRatio, kPale, Qt::black);

    // As wide as the controls above it: the table's 2775 twips reach past the frame.
    auto *hint = makeControl<HintLabel>(this, "Label1", 4320, 1800, 1695, 1455);
    hint->setText(trimmingHint());
    hint->setFont(layout::font(12, true));
    hint->setForeColour(layout::vb(0x00004080));
    hint->setBackColour(kPale);

    m_targetRatio = makeControl<Label>(this, "Label2", 4440, 2040, 790, 375);
    m_targetRatio->setText(QStringLiteral("1.40"));
    m_targetRatio->setFont(layout::font(21.75, true));
    m_targetRatio->setForeColour(Qt::white);
    m_targetRatio->setBackColour(kBlueish);
    m_targetRatio->setWordWrap(false);

    m_print = makeButton(this, "Command1", QStringLiteral("印刷"), 4320, 3480, 1695, 615, layout::font(9));
    m_finish = makeButton(this, "Command2", QStringLiteral("終了・キャンセル"), 4320, 4200, 1695, 615, layout::font(9));
    connect(m_print, &QPushButton::clicked, this, &TrimmingWindow::print);
    connect(m_finish, &QPushButton::clicked, this, &TrimmingWindow::close);
    auto *preview =
        makeButton(this, "previewSheet", QStringLiteral("印刷プレビュー"), 6240, 3480, 1695, 615, layout::font(9));
    connect(preview, &QPushButton::clicked, this, &TrimmingWindow::preview);

    m_panel = makePrintingPanel(this, 0, 4080, 120, 1515);
}

void TrimmingWindow::imageLoad(const QString &path, const QString &fallback)
{
    auto read = std::make_shared<QImage>();
    m_loading = true;
    m_reads.add(runInBackground(
        this,
        [read, path, fallback, load = m_load, abort = m_file] {
            try {
                auto image = load(path);
                if (!image && !abort->abortRequested())
                    image = load(fallback);
                if (image)
                    *read = std::move(image).value();
            } catch (const std::bad_alloc &) {
                // As a photo that cannot be read.
            }
        },
        [this, read] { imageRead(std::move(*read)); }));
}

void TrimmingWindow::imageRead(QImage image)
{
    m_loading = false;
    if (image.isNull()) {
        platform().alert(this, kReadFailed);
    } else {
        m_display->setImage(std::move(image));
        image_display();
    }
    Navigator::instance().closeWait();
}

void TrimmingWindow::image_display()
{
    m_display->setRectSelection(true);
    if (!m_display->hasImage()) {
        platform().alert(this, kShowFailed);
        return;
    }
    // The stored selection on the photo, held to the entered ratio, so that printing
    // without a drag does not stretch the picture. Off the photo it stays as stored.
    const QRect stored(kStoredLeft, kStoredTop, kStoredRight - kStoredLeft, kStoredBottom - kStoredTop);
    const QRect onPhoto = stored & QRect(QPoint(0, 0), m_display->image().size());
    if (onPhoto.isEmpty()) {
        m_display->setSelection(kStoredLeft, kStoredTop, kStoredRight, kStoredBottom);
        return;
    }
    const QRect fitted = imaging::fittedToRatio(onPhoto, m_session.freeSize.ratio);
    m_display->setSelection(fitted.left(), fitted.top(), fitted.left() + fitted.width(),
                            fitted.top() + fitted.height());
}

void TrimmingWindow::showLiveRatio()
{
    // Sizes of the rectangle, whichever way it is being dragged.
    const int h = std::abs(m_display->rectBottom() - m_display->rectTop());
    const int w = std::abs(m_display->rectRight() - m_display->rectLeft());
    if (h == 0)
        m_liveRatio->setText(QStringLiteral("0"));
    else if (w != 0)
        m_liveRatio->setText(ratioText(double(h) / double(w)));
    // Its start shows when the text is wider than the box.
    m_liveRatio->setCursorPosition(0);
}

GridLayout TrimmingWindow::printLayout() const
{
    const FreeSize &typed = m_session.freeSize;
    const std::optional<double> h = typedNumber(typed.heightMm);
    const std::optional<double> w = typedNumber(typed.widthMm);
    return freeSizeLayout(h.value_or(0), w.value_or(0));
}

QImage TrimmingWindow::cutSelection() const
{
    // Cut afresh from the shown photo each time: the cut is a new image, the shown photo
    // is never changed (no whole-photo copy first).
    if (auto cut = imaging::cutRect(m_display->image(), m_display->rectLeft(), m_display->rectTop(),
                                    m_display->rectRight(), m_display->rectBottom()))
        return std::move(cut).value();
    return QImage();
}

void TrimmingWindow::preview()
{
    if (m_loading)
        return;
    const QImage cut = cutSelection();
    if (cut.isNull()) {
        platform().message(this, m_display->hasImage() ? kNoSelection : kNoPhoto);
        return;
    }
    PreviewWindow::show(this, gridSheet(printLayout(), cut, kGridJobText), [this] { print(); });
}

void TrimmingWindow::print()
{
    if (m_loading)
        return;
    m_printed = cutSelection();

    m_print->hide();
    m_finish->hide();
    image_print(this, m_panel, m_printed, printLayout(), m_display->hasImage() ? kNoSelection : kNoPhoto);
    m_finish->show();
    m_print->show();
}

void TrimmingWindow::closing()
{
    // Closed while the photo was read: the wait notice is still up.
    if (m_loading)
        Navigator::instance().closeWait();
    Navigator::instance().open(Role::Main, m_session);
}

} // namespace pictra::print
