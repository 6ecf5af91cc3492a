/*
 * Copies a small square of the photo around one pixel in showAt and paints it enlarged in
 * paintEvent, so a repaint does not need the photo again.
 */
#include "wizard/loupe.h"

#include <QPainter>

namespace pictra::wizard {

Loupe::Loupe(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(kSide, kSide);
    hide();
}

void Loupe::showAt(const QImage &photo, QPoint imagePixel)
{
    m_pixel = imagePixel;
    // 40 x 40 pixels with imagePixel at (20, 20); what lies outside the photo is grey.
    constexpr int n = kSide / kZoom;
    m_part = QImage(n, n, QImage::Format_RGB32);
    m_part.fill(QColor(128, 128, 128));
    const QRect source(imagePixel.x() - n / 2, imagePixel.y() - n / 2, n, n);
    const QRect inside = source.intersected(photo.rect());
    if (!inside.isEmpty()) {
        QPainter p(&m_part);
        // The offset keeps the marked pixel central at the photo's edges: for pixel (5, 10) source
        // starts at (-15, -10), so the photo's corner is drawn at (15, 10) and the pixel still
        // lands on (20, 20).
        p.drawImage(inside.topLeft() - source.topLeft(), photo, inside);
    }
    show();
    raise();
    update();
}

void Loupe::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.drawImage(rect(), m_part);
    // The marked pixel framed.
    const int c = (kSide / kZoom / 2) * kZoom;
    p.setPen(QPen(QColor(255, 0, 0), 1));
    // The enlarged pixel covers 60 to 62 on both axes; the frame runs along 59 and 63 and leaves
    // it uncovered.
    p.drawRect(c - 1, c - 1, kZoom + 1, kZoom + 1);
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace pictra::wizard
