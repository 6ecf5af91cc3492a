/*
 * Paints a schematic head and shoulders with three black guide lines and, for the marking kinds, a
 * red dot, a curved arrow and a caption. Nothing is cached: paintEvent works out its coordinates
 * from the widget's current width and height and the header's line fractions, so a resize needs no
 * other code. Later shapes cover earlier ones, which makes the order part of the picture: body,
 * head, features, guide lines, arrow, dot, caption. The kind given at construction picks the dot's
 * place and the arrow's curve.
 */
#include "wizard/guidepicture.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>

#include "app/layout.h"

#include <algorithm>
#include <cmath>

namespace pictra::wizard {

namespace {

const QColor kOutline(0x50, 0x50, 0x50);
const QColor kRed(0xe0, 0x00, 0x00);

// A filled arrowhead at the end of path, pointing along its last direction.
void drawArrowHead(QPainter &p, const QPointF &from, const QPointF &tip, qreal size)
{
    const QLineF back(tip, from);
    // Screen y grows downward, so dy is negated here and the sines are negated below. With from
    // straight to the right of the tip the angle is 0 and, at size 10, the back corners lie 9 to
    // the right, about 4.3 above and below.
    const qreal angle = std::atan2(-back.dy(), back.dx());
    const qreal spread = 0.45; // radians each side of the shaft
    const QPointF left = tip + QPointF(std::cos(angle + spread) * size, -std::sin(angle + spread) * size);
    const QPointF right = tip + QPointF(std::cos(angle - spread) * size, -std::sin(angle - spread) * size);
    QPainterPath head;
    head.moveTo(tip);
    head.lineTo(left);
    head.lineTo(right);
    head.closeSubpath();
    p.fillPath(head, kRed);
}

} // namespace

GuidePicture::GuidePicture(Kind kind, QWidget *parent)
    : QWidget(parent)
    , m_kind(kind)
{
    // Qt then skips clearing the widget before a paint, which works only because paintEvent first
    // fills the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void GuidePicture::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setRenderHint(QPainter::Antialiasing);

    const qreal w = width();
    const qreal h = height();
    if (w <= 0 || h <= 0)
        return;
    const qreal cx = w / 2;
    const qreal top = h * kHeadTopLine;
    const qreal chin = h * kChinLine;
    const qreal face = chin - top;
    // The head's measures follow the height alone, so it keeps its shape in a wide or narrow
    // widget: at h = 200 the face is 119.6 high and the head about 88.5 wide. In the figure only
    // the shoulders use w, to reach the sides.
    const qreal headWidth = face * 0.74;
    const qreal line = std::max<qreal>(1.0, h / 160);

    // The figure: neck and shoulders, head, ears, eyes, nose and mouth.
    p.setPen(QPen(kOutline, line * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath body;
    const qreal neckHalf = headWidth * 0.22;
    const qreal shoulderY = chin + (h - chin) * 0.45;
    // The neck starts at 94% of the face height, just inside the head's ellipse, whose edge at
    // this x lies near 95%. The white head painted next hides the overlap, so no gap shows at the
    // jaw.
    body.moveTo(cx - neckHalf, chin - face * 0.06);
    body.lineTo(cx - neckHalf, shoulderY - (h - chin) * 0.12);
    body.cubicTo(cx - headWidth * 0.6, shoulderY, cx - w * 0.48, shoulderY, cx - w * 0.5, h);
    body.moveTo(cx + neckHalf, chin - face * 0.06);
    body.lineTo(cx + neckHalf, shoulderY - (h - chin) * 0.12);
    body.cubicTo(cx + headWidth * 0.6, shoulderY, cx + w * 0.48, shoulderY, cx + w * 0.5, h);
    p.drawPath(body);

    QPainterPath head;
    head.addEllipse(QRectF(cx - headWidth / 2, top, headWidth, face));
    p.fillPath(head, Qt::white);
    p.drawPath(head);

    const qreal earY = top + face * 0.5;
    const qreal earH = face * 0.16;
    // Arc angles are sixteenths of a degree, counterclockwise from three o'clock: 90 and a span of
    // 180 give the left half of the oval, -90 below gives the right half.
    p.drawArc(QRectF(cx - headWidth / 2 - headWidth * 0.07, earY - earH / 2, headWidth * 0.14, earH), 90 * 16,
              180 * 16);
    p.drawArc(QRectF(cx + headWidth / 2 - headWidth * 0.07, earY - earH / 2, headWidth * 0.14, earH), -90 * 16,
              180 * 16);

    p.setPen(QPen(kOutline, line, Qt::SolidLine, Qt::RoundCap));
    const qreal eyeY = top + face * 0.47;
    const qreal eyeW = headWidth * 0.16;
    for (const qreal side : {-1.0, 1.0}) {
        const qreal ex = cx + side * headWidth * 0.27;
        // Brow, then the eye.
        p.drawArc(QRectF(ex - eyeW / 2, eyeY - face * 0.08, eyeW, eyeW / 2), 20 * 16, 140 * 16);
        p.setBrush(kOutline);
        p.drawEllipse(QPointF(ex, eyeY), eyeW * 0.2, eyeW * 0.14);
        // Without this reset the nose path below would be filled.
        p.setBrush(Qt::NoBrush);
    }
    const qreal noseY = top + face * kNoseDepth;
    QPainterPath nose;
    nose.moveTo(cx + headWidth * 0.015, top + face * 0.50);
    nose.lineTo(cx + headWidth * 0.07, noseY);
    nose.lineTo(cx - headWidth * 0.03, noseY);
    p.drawPath(nose);
    const qreal mouthY = top + face * 0.78;
    p.drawArc(QRectF(cx - headWidth * 0.14, mouthY - face * 0.05, headWidth * 0.28, face * 0.08), 200 * 16, 140 * 16);

    // Guide lines: head top, centre, chin.
    p.setRenderHint(QPainter::Antialiasing, false);
    // The lower bound keeps the lines one pixel wide in small pictures: at h = 90 the quotient
    // 0.45 rounds to 0.
    p.setPen(QPen(Qt::black, std::max(1, qRound(h / 200)), Qt::SolidLine, Qt::FlatCap));
    p.drawLine(QPointF(0, top), QPointF(w, top));
    p.drawLine(QPointF(0, chin), QPointF(w, chin));
    p.drawLine(QPointF(cx, 0), QPointF(cx, h));
    p.setRenderHint(QPainter::Antialiasing);

    if (m_kind == Kind::Lines)
        return;

    // Where to click, the arrow and the words.
    QPointF dot(cx, top);
    if (m_kind == Kind::Nose)
        dot = QPointF(cx, noseY);
    else if (m_kind == Kind::Chin)
        dot = QPointF(cx, chin);
    const qreal radius = std::max<qreal>(2.5, h * 0.025);

    const QString words = QStringLiteral("ここをクリック！");
    QFont f = layout::font(9, true);
    f.setPixelSize(100);
    const qreal fullWidth = QFontMetricsF(f).horizontalAdvance(words);
    // The width measured at 100 pixels is scaled to 92% of the picture, capped at 8.5% of its
    // height and never below 6. If the words measure 800, a 150 x 240 picture gives min(17.25,
    // 20.4), cut to 17.
    const int pixelSize = std::max(6, int(std::min(100 * w * 0.92 / fullWidth, h * 0.085)));
    f.setPixelSize(pixelSize);
    const QFontMetricsF fm(f);
    const QRectF textBox(cx - fm.horizontalAdvance(words) / 2, h - fm.height() - h * 0.015, fm.horizontalAdvance(words),
                         fm.height());

    // The arrow starts above the words, right of the centre line, and ends a little
    // short of the dot coming from the right.
    const QPointF start(textBox.right() - textBox.width() * 0.18, textBox.top() - h * 0.01);
    // About two radii from the dot's centre, which leaves a gap of roughly one radius.
    const QPointF tip = dot + QPointF(radius * 1.9, -radius * 0.6);
    QPainterPath arrow;
    arrow.moveTo(start);
    QPointF c1, c2;
    switch (m_kind) {
    case Kind::HeadTop:
        c1 = QPointF(w * 1.02, h * 0.6);
        c2 = QPointF(w * 0.98, top - h * 0.1);
        break;
    case Kind::Nose:
        c1 = QPointF(w * 0.98, h * 0.72);
        c2 = QPointF(w * 0.9, noseY - h * 0.08);
        break;
    default:
        c1 = QPointF(start.x() + w * 0.06, start.y() - (start.y() - tip.y()) * 0.5);
        c2 = QPointF(tip.x() + w * 0.12, tip.y() - h * 0.02);
        break;
    }
    arrow.cubicTo(c1, c2, tip);
    const qreal arrowPen = std::max<qreal>(1.2, h / 110);
    p.setPen(QPen(kRed, arrowPen, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arrow);
    // A cubic curve arrives along the line from its second control point to its end, so c2 gives
    // the head the shaft's final direction.
    drawArrowHead(p, c2, tip, std::max<qreal>(4.0, h * 0.04));

    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawEllipse(dot, radius, radius);

    // The white plate keeps the figure and the centre line from running through the words; the pen
    // is still off, so it has no border.
    p.setBrush(Qt::white);
    p.drawRoundedRect(textBox.adjusted(-2, 0, 2, 0), 2, 2);
    p.setFont(f);
    p.setPen(kRed);
    p.drawText(textBox, Qt::AlignCenter, words);
}

} // namespace pictra::wizard
