#include "imaging/display.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "imaging/areareduction.h"
#include "imaging/effects.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace pictra::imaging {

QRectF fitRect(QSizeF imageSize, QSizeF boxSize)
{
    if (imageSize.isEmpty() || boxSize.isEmpty())
        return {};
    const double scale = std::min(boxSize.width() / imageSize.width(), boxSize.height() / imageSize.height());
    // Whole pixels, so that the cached pixmap is drawn one to one.
    const double w = std::clamp(std::nearbyint(imageSize.width() * scale), 1.0, std::max(1.0, boxSize.width()));
    const double h = std::clamp(std::nearbyint(imageSize.height() * scale), 1.0, std::max(1.0, boxSize.height()));
    return QRectF(std::floor((boxSize.width() - w) / 2), std::floor((boxSize.height() - h) / 2), w, h);
}

namespace {

int toInt(double v)
{
    return int(std::clamp(std::floor(v), double(INT_MIN), double(INT_MAX)));
}

} // namespace

QPoint widgetToImage(QPointF widgetPoint, QSizeF imageSize, QSizeF boxSize)
{
    const QRectF r = fitRect(imageSize, boxSize);
    if (r.isEmpty())
        return {};
    return QPoint(toInt((widgetPoint.x() - r.left()) * imageSize.width() / r.width()),
                  toInt((widgetPoint.y() - r.top()) * imageSize.height() / r.height()));
}

QPointF imageToWidget(QPointF imagePoint, QSizeF imageSize, QSizeF boxSize)
{
    const QRectF r = fitRect(imageSize, boxSize);
    if (r.isEmpty())
        return {};
    return QPointF(r.left() + imagePoint.x() * r.width() / imageSize.width(),
                   r.top() + imagePoint.y() * r.height() / imageSize.height());
}

QPoint widgetPixelFor(QPoint imagePixel, QSizeF imageSize, QSizeF boxSize)
{
    const QPointF p = imageToWidget(QPointF(imagePixel) + QPointF(0.5, 0.5), imageSize, boxSize);
    return QPoint(toInt(p.x()), toInt(p.y()));
}

QImage scaleForDisplay(const QImage &source, QSize size)
{
    return detail::reduceForDisplay(source, size);
}

QImage scaleCutForDisplay(const PolygonCut &cut, QSize size)
{
    const QSize from = cut.size();
    if (from.isEmpty() || size.isEmpty())
        return {};
    try {
        if (from != size && detail::AreaReduction::serves(from, size))
            return detail::AreaReduction(from, size)
                .reduceRows(
                    [&cut](int begin, int end, uchar *out, qsizetype stride) { cut.rows(begin, end, out, stride); });
        // Enlarged or kept at its size: the cut is no larger than the picture.
        QImage whole(from, QImage::Format_RGB32);
        if (whole.isNull())
            return {};
        cut.rows(0, from.height(), whole.bits(), whole.bytesPerLine());
        return scaleForDisplay(whole, size);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

ImageDisplay::ImageDisplay(QWidget *parent)
    : QWidget(parent)
    , m_back(palette().color(QPalette::Window))
{
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool ImageDisplay::setImage(const QImage &image)
{
    m_image =
        image.isNull() || image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    m_imageSize = m_image.size();
    m_picture = QImage();
    m_scaled = QPixmap();
    m_scaledFrom = 0;
    update();
    return !m_image.isNull();
}

bool ImageDisplay::setPicture(QSize imageSize, const QImage &picture)
{
    m_image = QImage();
    m_scaled = QPixmap();
    m_scaledFrom = 0;
    if (imageSize.isEmpty() || picture.isNull()) {
        m_imageSize = QSize();
        m_picture = QImage();
        update();
        return false;
    }
    m_imageSize = imageSize;
    m_picture = picture;
    update();
    return true;
}

QImage ImageDisplay::pictureFor(const QImage &image) const
{
    const QSize device = pixmapSizeFor(image.size());
    return device.isEmpty() ? QImage() : scaleForDisplay(image, device);
}

QSize ImageDisplay::pixmapSizeFor(QSize imageSize) const
{
    const QRectF r = fitRect(imageSize, size());
    if (r.isEmpty())
        return {};
    const qreal dpr = devicePixelRatioF();
    return QSize(std::max(1, int(std::lround(r.width() * dpr))), std::max(1, int(std::lround(r.height() * dpr))));
}

void ImageDisplay::clear()
{
    setImage(QImage());
}

void ImageDisplay::setBackColour(const QColor &colour)
{
    m_back = colour;
    update();
}

QPoint heldToRatio(QPoint press, QPoint pointer, double heightOverWidth, QSize bounds)
{
    if (!(heightOverWidth > 0) || !std::isfinite(heightOverWidth))
        return pointer;
    const double r = heightOverWidth;
    const int sx = pointer.x() < press.x() ? -1 : 1;
    const int sy = pointer.y() < press.y() ? -1 : 1;
    // Room from the press to the image's edge on the pointer's side.
    const int roomW = std::max(0, sx > 0 ? bounds.width() - press.x() : press.x());
    const int roomH = std::max(0, sy > 0 ? bounds.height() - press.y() : press.y());
    int width = std::min(std::abs(pointer.x() - press.x()), roomW);
    int height = std::min(std::abs(pointer.y() - press.y()), roomH);
    // The side that reaches the pointer first, as the ratio weighs the two, leads and
    // ends at the pointer; the other follows it.
    bool heightLeads = height > width * r;
    if (heightLeads && height / r > roomW) {
        // The width would leave the image: the width's edge holds it.
        heightLeads = false;
        width = roomW;
    } else if (!heightLeads && width * r > roomH) {
        heightLeads = true;
        height = roomH;
    }
    if (heightLeads)
        width = std::min(roomW, int(std::nearbyint(height / r)));
    else
        height = std::min(roomH, int(std::nearbyint(width * r)));
    return QPoint(press.x() + sx * width, press.y() + sy * height);
}

QRect fittedToRatio(QRect within, double heightOverWidth)
{
    if (!(heightOverWidth > 0) || !std::isfinite(heightOverWidth) || within.isEmpty())
        return within;
    int width = within.width();
    int height = int(std::nearbyint(width * heightOverWidth));
    if (height > within.height()) {
        height = within.height();
        width = std::min(within.width(), int(std::nearbyint(height / heightOverWidth)));
    }
    return QRect(within.left() + (within.width() - width) / 2, within.top() + (within.height() - height) / 2, width,
                 height);
}

void ImageDisplay::setRectSelection(bool on)
{
    m_rectSelection = on;
    m_dragging = false;
    update();
}

void ImageDisplay::setSelection(int left, int top, int right, int bottom)
{
    m_left = left;
    m_top = top;
    m_right = right;
    m_bottom = bottom;
    update();
    emit selectionChanged();
}

void ImageDisplay::rebuildPixmap()
{
    const QSize device = pixmapSizeFor(m_imageSize);
    if (device.isEmpty()) {
        m_scaled = QPixmap();
        m_scaledFrom = 0;
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QImage &from = m_image.isNull() ? m_picture : m_image;
    if (!m_scaled.isNull() && m_scaledFrom == from.cacheKey() && m_scaled.size() == device
        && qFuzzyCompare(m_scaled.devicePixelRatio(), dpr))
        return;
    if (m_image.isNull() && m_picture.size() != device) {
        // A stand-in until the holder of the image gives the picture at the new size.
        m_scaled = QPixmap::fromImage(m_picture.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        QMetaObject::invokeMethod(this, &ImageDisplay::pictureSizeChanged, Qt::QueuedConnection);
    } else {
        m_scaled = QPixmap::fromImage(m_image.isNull() ? m_picture : scaleForDisplay(m_image, device));
    }
    m_scaled.setDevicePixelRatio(dpr);
    m_scaledFrom = from.cacheKey();
}

void ImageDisplay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_back);
    if (!hasImage())
        return;
    rebuildPixmap();
    const QRectF r = fitRect(m_imageSize, size());
    if (!m_scaled.isNull())
        painter.drawPixmap(r.topLeft(), m_scaled);
    if (m_rectSelection && m_left != m_right && m_top != m_bottom) {
        const QRectF band = QRectF(imageToWidget(QPointF(m_left, m_top), m_imageSize, size()),
                                   imageToWidget(QPointF(m_right, m_bottom), m_imageSize, size()))
                                .normalized();
        // A white frame with a dark rim, visible on light and dark photos alike.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0, 0, 0, 170), 3));
        painter.drawRect(band);
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(band);
    }
}

void ImageDisplay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update(); // the pixmap is remade at the next paint if the drawn size changed
}

QPoint ImageDisplay::toImage(QPointF widgetPoint) const
{
    const QPointF centre(std::floor(widgetPoint.x()) + 0.5, std::floor(widgetPoint.y()) + 0.5);
    return widgetToImage(centre, m_imageSize, size());
}

QPoint ImageDisplay::toImageEdge(QPointF widgetPoint) const
{
    const QRectF r = fitRect(m_imageSize, size());
    if (r.isEmpty())
        return {};
    const double x = (widgetPoint.x() - r.left()) * m_imageSize.width() / r.width();
    const double y = (widgetPoint.y() - r.top()) * m_imageSize.height() / r.height();
    return QPoint(int(std::clamp(std::nearbyint(x), 0.0, double(m_imageSize.width()))),
                  int(std::clamp(std::nearbyint(y), 0.0, double(m_imageSize.height()))));
}

QPoint ImageDisplay::dragEdge(QPointF widgetPoint) const
{
    const QPoint edge = toImageEdge(widgetPoint);
    if (m_selectionRatio <= 0)
        return edge;
    return heldToRatio(m_pressPixel, edge, m_selectionRatio, m_image.size());
}

void ImageDisplay::dragTo(QPointF widgetPoint)
{
    const QPoint edge = dragEdge(widgetPoint);
    m_left = m_pressPixel.x();
    m_top = m_pressPixel.y();
    m_right = edge.x();
    m_bottom = edge.y();
    update();
    emit selectionChanged();
}

void ImageDisplay::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (m_rectSelection && hasImage()) {
        m_dragging = true;
        m_pressPixel = toImageEdge(event->position());
        dragTo(event->position());
    }
    emit clicked(toImage(event->position()));
}

void ImageDisplay::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging)
        dragTo(event->position());
    emit mouseMoved(toImage(event->position()));
}

void ImageDisplay::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_dragging = false;
    const QPoint edge = dragEdge(event->position());
    const int x0 = m_pressPixel.x(), y0 = m_pressPixel.y();
    m_left = std::min(x0, edge.x());
    m_right = std::max(x0, edge.x());
    m_top = std::min(y0, edge.y());
    m_bottom = std::max(y0, edge.y());
    update();
    emit selectionChanged();
}

void ImageDisplay::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second press of a double-click is not a second click: a habitual double-click
    // on the head top must not also mark the nose there.
    event->accept();
}

} // namespace pictra::imaging
