#include "app/controls.h"

#include "imaging/files.h"
#include "imaging/thumbnails.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace pictra {

namespace {

// Set on a control that grew to hold its caption.
constexpr char kGrownProperty[] = "pictraGrownToFit";

// Plain text laid out in lines of a given width: wrapped at word boundaries when asked,
// broken at line feeds, each line a design line apart with its baseline where the design
// font puts it.
class TextBlock
{
public:
    TextBlock(const QString &text, const QFont &font, qreal width, bool wrap, Qt::Alignment alignment,
              bool designLines = true)
    {
        const QFontMetricsF design = designLines ? layout::designMetrics(font) : QFontMetricsF(font);
        const QFontMetricsF actual(font);
        QTextOption option(alignment & Qt::AlignHorizontal_Mask);
        option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
        qreal top = 0;
        QString paragraphs = text;
        paragraphs.replace(QChar::LineSeparator, u'\n');
        for (const QString &paragraph : paragraphs.split(u'\n')) {
            auto lines = std::make_unique<QTextLayout>(paragraph, font);
            lines->setTextOption(option);
            lines->beginLayout();
            for (QTextLine line = lines->createLine(); line.isValid(); line = lines->createLine()) {
                line.setLineWidth(width);
                line.setPosition(QPointF(0, top + design.ascent() - line.ascent()));
                m_widest = std::max(m_widest, line.naturalTextWidth());
                const QString shown = paragraph.mid(line.textStart(), line.textLength());
                m_inkBottom = top + design.ascent() + std::max(0.0, actual.tightBoundingRect(shown).bottom());
                top += design.lineSpacing();
                ++m_lines;
            }
            lines->endLayout();
            m_layouts.push_back(std::move(lines));
        }
        m_height = top - design.lineSpacing() + design.height();
    }

    // The widest line's advance.
    qreal widest() const { return m_widest; }
    // From the first line's top to the last line's bottom, in design lines.
    qreal height() const { return m_height; }
    // From the first line's top to the lowest ink of the last line.
    qreal inkBottom() const { return m_inkBottom; }
    int lines() const { return m_lines; }

    void draw(QPainter &p, const QPointF &topLeft) const
    {
        for (const auto &lines : m_layouts)
            lines->draw(&p, topLeft);
    }

private:
    std::vector<std::unique_ptr<QTextLayout>> m_layouts;
    qreal m_widest = 0;
    qreal m_height = 0;
    qreal m_inkBottom = 0;
    int m_lines = 0;
};

// The font at a point (or, for fonts sized in pixels, pixel) size scaled from its own.
QFont sized(const QFont &font, double size)
{
    QFont f(font);
    if (font.pointSizeF() > 0)
        f.setPointSizeF(size);
    else
        f.setPixelSize(int(size));
    return f;
}

// How far a control reaches past the right edge of the widget it lies in: the part of
// it that is never seen.
int cutOff(const QWidget *control)
{
    const QWidget *parent = control->isWindow() ? nullptr : control->parentWidget();
    return parent ? std::max(0, control->geometry().right() + 1 - parent->width()) : 0;
}

// Where the style draws a caption of one line centred in room: whether its ink stays
// inside the control, whose height is height.
bool centredInkInside(const QFont &font, const QString &text, const QRect &room, int height)
{
    const QFontMetricsF m(font);
    const qreal baseline = room.top() + (room.height() - m.height()) / 2 + m.ascent();
    const QRectF ink = m.tightBoundingRect(text);
    return text.isEmpty() || (baseline + ink.top() >= -1 && baseline + ink.bottom() <= height + 1);
}

} // namespace

void CaptionFit::fontChanged(QWidget *control)
{
    if (m_applying)
        return;
    m_design = control->font();
    m_haveDesign = true;
    m_key.clear();
}

const QFont &CaptionFit::designFont(const QWidget *control)
{
    if (!m_haveDesign) {
        m_design = control->font();
        m_haveDesign = true;
    }
    return m_design;
}

void CaptionFit::refitIfStale(QWidget *control, const QString &key, const Measurer &measure)
{
    if (key != m_key || control->size() != m_size)
        refit(control, key, measure);
}

void CaptionFit::refit(QWidget *control, const QString &key, const Measurer &measure)
{
    m_key = key;
    m_size = control->size();
    const QFont design = designFont(control);
    const bool inPixels = design.pointSizeF() <= 0;
    const double size = inPixels ? design.pixelSize() : design.pointSizeF();
    const double floor = std::max(size * kFloorRatio, std::min(size, inPixels ? kFloorPoints * 4 / 3 : kFloorPoints));
    const double step = inPixels ? 1.0 : 0.25;

    // Quarter points downwards: the design's own lines first, then as many as it takes.
    for (const bool moreLines : {false, true}) {
        for (double s = size; s >= floor - 1e-9; s -= step) {
            const QFont f = sized(design, s);
            if (measure(f, moreLines).fits) {
                apply(control, f);
                return;
            }
        }
    }
    const QFont smallest = sized(design, floor);
    apply(control, smallest);
    grow(control, measure(smallest, true).needed);
}

void CaptionFit::apply(QWidget *control, const QFont &font)
{
    if (control->font() == font && control->font().resolveMask() == font.resolveMask())
        return;
    m_applying = true;
    control->setFont(font);
    m_applying = false;
}

void CaptionFit::grow(QWidget *control, QSize needed)
{
    QRect place = control->geometry();
    needed = needed.expandedTo(place.size());
    if (needed == place.size())
        return;
    const int extra = needed.width() - place.width();
    const auto *label = qobject_cast<const QLabel *>(control);
    const Qt::Alignment alignment = label ? label->alignment() : Qt::Alignment(Qt::AlignHCenter);
    if (qobject_cast<const QCheckBox *>(control))
        ; // the box stays at its left edge
    else if (alignment & Qt::AlignHCenter)
        place.translate(-extra / 2, 0);
    else if (alignment & Qt::AlignRight)
        place.translate(-extra, 0);
    place.setSize(needed);
    control->setGeometry(place);
    control->setProperty(kGrownProperty, true);
    m_size = control->size();
    for (QWidget *p = control->parentWidget(); p; p = p->parentWidget()) {
        growToHold(p);
        if (p->isWindow())
            break;
    }
}

Label::Label(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(0);
    setIndent(0);
}

void Label::setBackColour(const QColor &colour)
{
    if (!colour.isValid()) {
        setAutoFillBackground(false);
        return;
    }
    QPalette p = palette();
    p.setColor(QPalette::Window, colour);
    setPalette(p);
    setAutoFillBackground(true);
}

void Label::setForeColour(const QColor &colour)
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, colour);
    setPalette(p);
}

void Label::setBorder(bool singleLine)
{
    setFrameStyle(singleLine ? (QFrame::Box | QFrame::Plain) : QFrame::NoFrame);
    setLineWidth(1);
}

void Label::setText(const QString &text)
{
    QLabel::setText(text);
    refit();
}

void Label::setTextAndSize(const QString &text)
{
    QLabel::setWordWrap(false);
    QLabel::setText(text);
    // Measured at the label's font before it is fitted: fitting first, to no room,
    // would shrink the font to hold the text in nothing.
    resize(measure(m_fit.designFont(this), false).needed);
    refit();
}

void Label::setWordWrap(bool on)
{
    QLabel::setWordWrap(on);
    refit();
}

QString Label::fitKey() const
{
    return text() + (wordWrap() ? u'w' : u'-') + (selectable() ? u's' : u'-');
}

CaptionFit::Measure Label::measure(const QFont &font, bool moreLines) const
{
    const int frame = frameWidth();
    const QSizeF room(width() - 2 * frame - cutOff(this), height() - 2 * frame);
    const bool designLines = !selectable();
    const TextBlock block(text(), font, room.width(), wordWrap(), alignment(), designLines);
    bool fits = block.widest() <= room.width() + 0.5 && block.inkBottom() <= room.height() + 1;
    // As many lines as the design font takes at its design size, unless more are allowed.
    int lines = 1;
    if (wordWrap()) {
        const QFont design = layout::designFont(const_cast<CaptionFit &>(m_fit).designFont(this));
        lines = TextBlock(text(), design, room.width(), true, alignment(), designLines).lines();
        fits = fits && (moreLines || block.lines() <= lines);
    }
    // What would hold it: a caption of one line widens the label, a longer one lengthens it.
    QSizeF needed(block.widest(), block.inkBottom());
    if (lines <= 1) {
        const TextBlock line(text(), font, room.width(), false, alignment(), designLines);
        needed = QSizeF(line.widest(), line.inkBottom());
    }
    return {fits, QSize(int(std::ceil(needed.width())) + 2 * frame, int(std::ceil(needed.height())) + 2 * frame)};
}

void Label::refit()
{
    m_fit.refit(this, fitKey(), [this](const QFont &f, bool moreLines) { return measure(f, moreLines); });
}

bool Label::selectable() const
{
    return textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void Label::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_fit.fontChanged(this);
        m_fit.refitIfStale(this, fitKey(), [this](const QFont &f, bool moreLines) { return measure(f, moreLines); });
    }
}

void Label::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    m_fit.refitIfStale(this, fitKey(), [this](const QFont &f, bool moreLines) { return measure(f, moreLines); });
}

void Label::paintEvent(QPaintEvent *event)
{
    // A text set through QLabel's own setter is fitted here.
    m_fit.refitIfStale(this, fitKey(), [this](const QFont &f, bool moreLines) { return measure(f, moreLines); });

    // Selectable text is drawn by QLabel, with its selection, in the face's own lines.
    if (selectable()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter p(this);
    drawFrame(&p);
    const QRectF box = contentsRect();
    const TextBlock block(text(), font(), box.width(), wordWrap(), alignment());
    qreal top = box.top();
    if (alignment() & Qt::AlignBottom)
        top = box.bottom() + 1 - block.height();
    else if (alignment() & Qt::AlignVCenter)
        top = box.top() + (box.height() - block.height()) / 2;
    p.setPen(palette().color(foregroundRole()));
    p.setFont(font());
    block.draw(p, QPointF(box.left(), top));
}

void Label::mouseReleaseEvent(QMouseEvent *event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

void Label::mouseDoubleClickEvent(QMouseEvent *event)
{
    QLabel::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit doubleClicked();
}

CheckBox::CheckBox(QWidget *parent)
    : QCheckBox(parent)
{}

bool CheckBox::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
}

void CheckBox::setText(const QString &text)
{
    QCheckBox::setText(text);
    refit(true);
}

CaptionFit::Measure CheckBox::measure(const QFont &font) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.fontMetrics = QFontMetrics(font);
    const QRect room =
        style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this).adjusted(0, 0, -cutOff(this), 0);
    const qreal wide = QFontMetricsF(font).horizontalAdvance(text());
    const bool fits = wide <= room.width() && centredInkInside(font, text(), room, height());
    return {fits, QSize(width() + int(std::ceil(wide)) - room.width(), height())};
}

void CheckBox::refit(bool always)
{
    const auto measurer = [this](const QFont &f, bool) { return measure(f); };
    if (always)
        m_fit.refit(this, text(), measurer);
    else
        m_fit.refitIfStale(this, text(), measurer);
}

void CheckBox::changeEvent(QEvent *event)
{
    QCheckBox::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_fit.fontChanged(this);
        refit(false);
    }
}

void CheckBox::resizeEvent(QResizeEvent *event)
{
    QCheckBox::resizeEvent(event);
    refit(false);
}

void CheckBox::paintEvent(QPaintEvent *event)
{
    refit(false);
    QCheckBox::paintEvent(event);
}

ValueBox::ValueBox(QWidget *parent)
    : QLineEdit(parent)
{}

void ValueBox::setText(const QString &text)
{
    QLineEdit::setText(text);
    refit(true);
}

CaptionFit::Measure ValueBox::measure(const QFont &font) const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    // The text area, less the margins the box keeps on either side of its text (2 px).
    const QRect room = style()
                           ->subElementRect(QStyle::SE_LineEditContents, &option, this)
                           .marginsRemoved(textMargins())
                           .adjusted(2, 0, -2, 0);
    const qreal wide = QFontMetricsF(font).horizontalAdvance(text());
    const bool fits = wide <= room.width() && centredInkInside(font, text(), room, height());
    return {fits, QSize(width() + int(std::ceil(wide)) - room.width(), height())};
}

void ValueBox::refit(bool always)
{
    const auto measurer = [this](const QFont &f, bool) { return measure(f); };
    if (always)
        m_fit.refit(this, text(), measurer);
    else
        m_fit.refitIfStale(this, text(), measurer);
}

void ValueBox::changeEvent(QEvent *event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_fit.fontChanged(this);
        refit(false);
    }
}

void ValueBox::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    refit(false);
}

void ValueBox::paintEvent(QPaintEvent *event)
{
    refit(false);
    QLineEdit::paintEvent(event);
}

Button::Button(QWidget *parent)
    : QPushButton(parent)
{}

void Button::setText(const QString &text)
{
    QPushButton::setText(text);
    refit(true);
}

CaptionFit::Measure Button::measure(const QFont &font) const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    option.fontMetrics = QFontMetrics(font);
    const QRect room =
        style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).adjusted(0, 0, -cutOff(this), 0);
    const qreal wide = QFontMetricsF(font).horizontalAdvance(text());
    const bool fits = wide <= room.width() && centredInkInside(font, text(), room, height());
    return {fits, QSize(width() + int(std::ceil(wide)) - room.width(), height())};
}

void Button::refit(bool always)
{
    const auto measurer = [this](const QFont &f, bool) { return measure(f); };
    if (always)
        m_fit.refit(this, text(), measurer);
    else
        m_fit.refitIfStale(this, text(), measurer);
}

void Button::changeEvent(QEvent *event)
{
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        m_fit.fontChanged(this);
        refit(false);
    }
}

void Button::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    refit(false);
}

void Button::paintEvent(QPaintEvent *event)
{
    refit(false);
    QPushButton::paintEvent(event);
}

Shape::Shape(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void Shape::setKind(Kind kind)
{
    m_kind = kind;
    update();
}

void Shape::setBorderColour(const QColor &colour)
{
    m_border = colour;
    update();
}

void Shape::setFillColour(const QColor &colour)
{
    m_fill = colour;
    update();
}

void Shape::setBorderWidth(int pixels)
{
    m_borderWidth = pixels;
    update();
}

void Shape::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, m_kind != Kind::Rectangle);
    if (m_border.isValid())
        p.setPen(QPen(m_border, m_borderWidth));
    else
        p.setPen(Qt::NoPen);
    p.setBrush(m_fill.isValid() ? QBrush(m_fill) : QBrush(Qt::NoBrush));
    const qreal inset = m_border.isValid() ? m_borderWidth / 2.0 : 0.0;
    const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    switch (m_kind) {
    case Kind::Rectangle:
        p.drawRect(r);
        break;
    case Kind::RoundedRectangle: {
        // Corner radius about a tenth of the shorter side, as the toolkit's rounded shapes.
        const qreal radius = std::min(r.width(), r.height()) / 10.0;
        p.drawRoundedRect(r, radius, radius);
        break;
    }
    case Kind::Oval:
        p.drawEllipse(r);
        break;
    }
}

PictureBox::PictureBox(QWidget *parent)
    : QWidget(parent)
{}

void PictureBox::setPicture(const QImage &image)
{
    m_source = image;
    rescale();
    update();
}

void PictureBox::clearPicture()
{
    setPicture(QImage());
}

void PictureBox::showFiles(const QStringList &paths, std::function<void(bool)> done)
{
    const qreal dpr = devicePixelRatioF();
    const QSize target(qMax(1, qRound(width() * dpr)), qMax(1, qRound(height() * dpr)));
    m_decodes.stopAll(false);
    showFrom(paths, 0, target, ++m_request, done);
}

void PictureBox::showFrom(const QStringList &paths, qsizetype i, QSize target, quint64 request,
                          const std::function<void(bool)> &done)
{
    if (i >= paths.size()) {
        clearPicture();
        if (done)
            done(false);
        return;
    }
    // A thumbnail we wrote with the file when there is one that still matches it, else
    // decoded no larger than the box needs (a 24 MP photo shown 300 pixels tall), off this
    // thread: that takes a while when the file has no smaller picture of itself.
    if (auto thumbnail = imaging::loadThumbnailForShowing(paths[i], target)) {
        showScaled(*thumbnail, target);
        if (done)
            done(true);
        return;
    }
    auto decoded = std::make_shared<QImage>();
    m_decodes.add(runInBackground(
        this,
        [decoded, path = paths[i], target] {
            if (auto image = imaging::loadImageForShowing(path, target))
                *decoded = std::move(image).value();
        },
        [this, decoded, paths, i, target, request, done] {
            if (request != m_request)
                return;
            if (decoded->isNull())
                return showFrom(paths, i + 1, target, request, done);
            showScaled(*decoded, target);
            if (done)
                done(true);
        }));
}

void PictureBox::showScaled(const QImage &image, QSize target)
{
    if (image.width() > target.width() || image.height() > target.height())
        setPicture(image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    else
        setPicture(image);
}

void PictureBox::rescale()
{
    if (m_source.isNull() || width() <= 0 || height() <= 0) {
        m_scaled = QImage();
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize size(qRound(width() * dpr), qRound(height() * dpr));
    m_scaled =
        m_source.size() == size ? m_source : m_source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    m_scaled.setDevicePixelRatio(dpr);
}

void PictureBox::paintEvent(QPaintEvent *)
{
    if (m_scaled.isNull())
        return;
    QPainter p(this);
    p.drawImage(rect(), m_scaled);
}

void PictureBox::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    rescale();
}

PathBox::PathBox(QWidget *parent)
    : QLineEdit(parent)
{
    connect(this, &QLineEdit::textChanged, this, &PathBox::updateToolTip);
}

QRect PathBox::textRect() const
{
    // QLineEdit keeps 2 pixels free at each side of its text.
    constexpr int kSideMargin = 2;
    const QMargins margins = textMargins();
    return contentsRect().adjusted(margins.left() + kSideMargin, margins.top(), -margins.right() - kSideMargin,
                                   -margins.bottom());
}

QString PathBox::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width());
}

void PathBox::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (hasFocus() || shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    if (!autoFillBackground())
        p.fillRect(rect(), palette().color(QPalette::Base));
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    p.drawText(textRect(), int(Qt::AlignLeft | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

void PathBox::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    updateToolTip();
}

void PathBox::changeEvent(QEvent *event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        updateToolTip();
}

void PathBox::updateToolTip()
{
    setToolTip(shownText() == text() ? QString() : text());
}

void growToHold(QWidget *container)
{
    QRect used;
    for (QObject *o : container->children()) {
        auto *child = qobject_cast<QWidget *>(o);
        // Controls shown only in some states (guide lines, panels) may run off the edge.
        if (!child || child->isWindow() || child->isHidden())
            continue;
        if (auto *shape = qobject_cast<Shape *>(child); shape && !shape->hasBorder())
            continue;
        if (qobject_cast<QLabel *>(child) && !child->property(kGrownProperty).toBool())
            continue;
        used |= child->geometry();
    }
    if (used.isEmpty())
        return;
    // The margin only past a control that is cut off: a side that holds everything stays.
    const int margin = layout::px(layout::kGrowMargin);
    const auto side = [margin](int size, int reach) { return reach > size ? reach + margin : size; };
    const QSize needed(side(container->width(), used.right() + 1), side(container->height(), used.bottom() + 1));
    if (needed == container->size())
        return;
    if (container->minimumSize() == container->maximumSize())
        container->setFixedSize(needed);
    else
        container->resize(needed);
}

void styleButton(QPushButton *button, const QColor &back, const QFont &font)
{
    button->setFont(font);
    QPalette p = button->palette();
    p.setColor(QPalette::Button, back);
    button->setPalette(p);
    button->setAutoFillBackground(false);
}

Button *makeButton(QWidget *parent, const char *name, const QString &text, int left, int top, int width, int height,
                   const QFont &font, const QColor &back)
{
    auto *button = makeControl<Button>(parent, name, left, top, width, height);
    button->setText(text);
    button->setAutoDefault(false);
    styleButton(button, back, font);
    return button;
}

Label *makeLabel(QWidget *parent, const char *name, const QString &text, int left, int top, int width, int height,
                 double points, const QColor &back, const QColor &fore, Qt::Alignment alignment)
{
    auto *label = makeControl<Label>(parent, name, left, top, width, height);
    if (!text.isEmpty())
        label->setText(text);
    label->setFont(layout::font(points, true));
    label->setBackColour(back);
    if (fore.isValid())
        label->setForeColour(fore);
    label->setAlignment(alignment);
    return label;
}

QWidget *makePrintingPanel(QWidget *parent, int left, int top, int labelLeft, int labelWidth)
{
    auto *panel = makeControl<QWidget>(parent, "pnl_wait", left, top, 1815, 855);
    layout::setColours(panel, layout::vb(0x00FF0000));
    auto *label = makeControl<Label>(panel, "Label6", labelLeft, 240, labelWidth, 315);
    label->setText(QStringLiteral("［印刷中］"));
    label->setFont(layout::font(12, true, layout::kMincho));
    label->setForeColour(Qt::white);
    label->setBackColour(QColor());
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    panel->hide();
    return panel;
}

namespace {

class SelectOnFocus : public QObject
{
public:
    SelectOnFocus(QLineEdit *edit, QString placeholder)
        : QObject(edit)
        , m_edit(edit)
        , m_placeholder(std::move(placeholder))
    {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // After the box has handled the focus and the click that gave it (which places
        // the cursor).
        if (watched == m_edit && event->type() == QEvent::FocusIn)
            QTimer::singleShot(0, m_edit, [edit = m_edit, placeholder = m_placeholder] {
                if (edit->hasFocus() && edit->text() == placeholder)
                    edit->selectAll();
            });
        return QObject::eventFilter(watched, event);
    }

private:
    QLineEdit *m_edit;
    QString m_placeholder;
};

} // namespace

void selectOnFocus(QLineEdit *edit, const QString &placeholder)
{
    edit->installEventFilter(new SelectOnFocus(edit, placeholder));
}

} // namespace pictra
