#include "print/freesizewindow.h"

#include <QLineEdit>
#include <QPushButton>

#include "app/controls.h"
#include "app/layout.h"
#include "app/platform.h"
#include "print/numbers.h"

namespace pictra::print {

namespace {

const QString kEnterHeight = QStringLiteral("タテの長さを記入してください");
const QString kEnterWidth = QStringLiteral("ヨコの長さを記入してください");
const QString kHeightTooLarge = QStringLiteral("タテ、大きすぎます");
const QString kWidthTooLarge = QStringLiteral("ヨコ、大きすぎます");
const QString kHeightTooSmall = QStringLiteral("タテ、小さすぎます");
const QString kWidthTooSmall = QStringLiteral("ヨコ、小さすぎます");

constexpr QColor kBoxBack = layout::vb(0x00FFC0C0);

QLineEdit *makeBox(QWidget *parent, const char *name, int l, int t, int w, int h)
{
    auto *box = makeControl<QLineEdit>(parent, name, l, t, w, h);
    box->setFont(layout::font(27.75, true));
    box->setAlignment(Qt::AlignCenter);
    return box;
}

} // namespace

// Both texts are parsed up front, then the first failing test picks the message, so the user is
// told of one problem at a time.
QString freeSizeProblem(const QString &height, const QString &width)
{
    const std::optional<double> h = typedNumber(height);
    const std::optional<double> w = typedNumber(width);
    // Missing or not positive first, then too large, then too small; height before width.
    if (!h || *h <= 0)
        return kEnterHeight;
    // Tested before the upper bounds, so a height of 300 with an empty width asks for the width
    // first.
    if (!w || *w <= 0)
        return kEnterWidth;
    // The bounds themselves pass: 250 by 180 and 5 by 5 are both accepted.
    if (*h > kMaxFreeHeightMm)
        return kHeightTooLarge;
    if (*w > kMaxFreeWidthMm)
        return kWidthTooLarge;
    if (*h < kMinFreeSizeMm)
        return kHeightTooSmall;
    if (*w < kMinFreeSizeMm)
        return kWidthTooSmall;
    return QString();
}

FreeSizeWindow::FreeSizeWindow(const OpenArgs &args, QWidget *parent)
    : AppWindow(Role::FreeSizeEntry, parent)
    , m_session(args.session())
{
    setObjectName(QStringLiteral("Form5"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("タテ・ヨコの長さを記入してください"));
    layout::setColours(this, layout::kWindowGrey);
    layout::setClientSize(this, 5025, 3195);
    buildControls();

    Navigator::instance().close(Role::Main);
    // The session carries the size as typed, from "0" at opening.
    handBack([](FreeSize &size) { size = FreeSize{}; });
    connect(m_height, &QLineEdit::textChanged, this,
            [this](const QString &text) { handBack([&](FreeSize &size) { size.heightMm = text; }); });
    connect(m_width, &QLineEdit::textChanged, this,
            [this](const QString &text) { handBack([&](FreeSize &size) { size.widthMm = text; }); });
}

void FreeSizeWindow::handBack(const std::function<void(FreeSize &)> &change)
{
    change(m_session.freeSize);
    Navigator::instance().setSession(m_session);
}

void FreeSizeWindow::buildControls()
{
    // Frames and filled boxes first: they lie behind the labels.
    auto *frame = makeControl<Shape>(this, "Shape1", 360, 120, 4335, 1935);
    frame->setKind(Shape::Kind::RoundedRectangle);
    frame->setBorderColour(layout::vb(0x00FF0000));
    const struct
    {
        const char *name;
        int l, t, w, h;
    } fills[] = {{"Shape2", 240, 360, 855, 615}, {"Shape3", 240, 1200, 855, 615}, {"Shape4", 120, 2160, 3495, 615}};
    for (const auto &f : fills) {
        auto *fill = makeControl<Shape>(this, f.name, f.l, f.t, f.w, f.h);
        fill->setBorderColour(QColor());
        fill->setFillColour(kBoxBack);
    }

    const Qt::Alignment centred = Qt::AlignHCenter | Qt::AlignTop;
    makeLabel(this, "Label1", QStringLiteral("タテ"), 240, 480, 855, 375, 18, kBoxBack, QColor(), centred);
    m_height = makeBox(this, "Text1", 1440, 360, 2175, 615);
    makeLabel(this, "Label3", QStringLiteral("ミリ"), 3600, 480, 975, 375, 18, QColor(), QColor(), centred);
    makeLabel(this, "Label2", QStringLiteral("ヨコ"), 240, 1320, 855, 375, 18, kBoxBack, QColor(), centred);
    m_width = makeBox(this, "Text2", 1440, 1200, 2175, 615);
    // As wide as the other "ミリ": 615 twips cannot hold it at 18 points.
    makeLabel(this, "Label4", QStringLiteral("ミリ"), 3840, 1320, 975, 375, 18, QColor());
    makeLabel(this, "Label5", QStringLiteral("  必要なタテ・ヨコの\u3000\u3000サイズを記入してください"), 120, 2280,
              3495, 735, 15.75, kBoxBack);

    auto *next = makeButton(this, "Command1", QStringLiteral("次へ"), 3840, 2400, 975, 615, layout::font(12, true));
    connect(next, &QPushButton::clicked, this, &FreeSizeWindow::next);
}

void FreeSizeWindow::next()
{
    const FreeSize typed = m_session.freeSize;
    const QString problem = freeSizeProblem(typed.heightMm, typed.widthMm);
    if (!problem.isEmpty()) {
        platform().message(this, problem);
        return;
    }
    handBack([&](FreeSize &size) { size.ratio = *typedNumber(typed.heightMm) / *typedNumber(typed.widthMm); });
    // Closing shows the main window; the trimming window closes it again as it opens.
    close();
    Navigator::instance().open(Role::Trimming, m_session);
}

void FreeSizeWindow::closing()
{
    Navigator::instance().open(Role::Main, m_session);
}

} // namespace pictra::print
