#include "app/controls.h"

#include "imaging/files.h"

#include <QMouseEvent>
#include <QPainter>

namespace pictra {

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
{
}

bool CheckBox::hitButton(const QPoint &pos) const
{
    return rect().contains(pos);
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
{
}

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

bool PictureBox::showFile(const QString &path)
{
    const qreal dpr = devicePixelRatioF();
    const QSize target(qMax(1, qRound(width() * dpr)), qMax(1, qRound(height() * dpr)));
    // Decoded no larger than the box needs: a 24 MP photo shown 300 pixels tall.
    auto image = imaging::loadImageForShowing(path, target);
    if (!image) {
        clearPicture();
        return false;
    }
    if (image->width() > target.width() || image->height() > target.height())
        setPicture(image->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    else
        setPicture(*image);
    return true;
}

void PictureBox::rescale()
{
    if (m_source.isNull() || width() <= 0 || height() <= 0) {
        m_scaled = QImage();
        return;
    }
    const qreal dpr = devicePixelRatioF();
    m_scaled = m_source.scaled(QSize(qRound(width() * dpr), qRound(height() * dpr)), Qt::IgnoreAspectRatio,
                               Qt::SmoothTransformation);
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

void styleButton(QPushButton *button, const QColor &back, const QFont &font)
{
    button->setFont(font);
    QPalette p = button->palette();
    p.setColor(QPalette::Button, back);
    button->setPalette(p);
    button->setAutoFillBackground(false);
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &text, int left, int top, int width,
                        int height, const QFont &font, const QColor &back)
{
    auto *button = makeControl<QPushButton>(parent, name, left, top, width, height);
    button->setText(text);
    button->setAutoDefault(false);
    styleButton(button, back, font);
    return button;
}

} // namespace pictra
