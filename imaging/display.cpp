#include "imaging/display.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>

#include "imaging/parallel.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

QImage scaleForDisplay(const QImage &original, QSize size)
{
    if (original.isNull() || size.isEmpty())
        return {};
    const QImage source =
        original.format() == QImage::Format_RGB32 ? original : original.convertToFormat(QImage::Format_RGB32);
    const int sw = source.width(), sh = source.height();
    const int dw = size.width(), dh = size.height();
    if (dw == sw && dh == sh)
        return source;
    // The 32-bit row sums below hold for sides below 2^24 pixels.
    constexpr int kMaxSide = 1 << 24;
    if ((dw >= sw && dh >= sh) || sw >= kMaxSide || sh >= kMaxSide || dw >= kMaxSide || dh >= kMaxSide)
        return source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .convertToFormat(QImage::Format_RGB32);

    QImage out(dw, dh, QImage::Format_RGB32);
    if (out.isNull())
        return {};

    // Result column j covers source columns [j*sw/dw, (j+1)*sw/dw). Measured in 1/dw of
    // a source pixel, each overlap is a whole number and a column's overlaps add up to sw.
    struct Span
    {
        int first;
        int count;
        int weights; // index of its first weight
    };
    const auto spans = [](int from, int to, std::vector<Span> &list, std::vector<quint32> &weights) {
        list.resize(to);
        weights.clear();
        for (int j = 0; j < to; ++j) {
            const qint64 a = qint64(j) * from, b = qint64(j + 1) * from;
            const int first = int(a / to);
            const int last = int((b + to - 1) / to) - 1;
            list[j] = {first, last - first + 1, int(weights.size())};
            for (int i = first; i <= last; ++i)
                weights.push_back(quint32(std::min(b, qint64(i + 1) * to) - std::max(a, qint64(i) * to)));
        }
    };
    std::vector<Span> cols, rows;
    std::vector<quint32> colWeights, rowWeights;
    spans(sw, dw, cols, colWeights);
    spans(sh, dh, rows, rowWeights);

    const uchar *inBits = source.constBits();
    const qsizetype inStride = source.bytesPerLine();
    uchar *outBits = out.bits();
    const qsizetype outStride = out.bytesPerLine();
    const quint64 whole = quint64(sw) * quint64(sh); // all weights of one result pixel
    forRowBands(
        dh, qint64(sw) * sh / dh,
        [&](int begin, int end) {
            std::vector<quint64> sum(size_t(dw) * 3);
            for (int r = begin; r < end; ++r) {
                std::fill(sum.begin(), sum.end(), 0u);
                const Span &rs = rows[r];
                for (int k = 0; k < rs.count; ++k) {
                    const auto *in = reinterpret_cast<const quint32 *>(inBits + qsizetype(rs.first + k) * inStride);
                    const quint64 wy = rowWeights[rs.weights + k];
                    quint64 *acc = sum.data();
                    for (int j = 0; j < dw; ++j, acc += 3) {
                        const Span &cs = cols[j];
                        const quint32 *w = colWeights.data() + cs.weights;
                        const quint32 *p = in + cs.first;
                        quint32 red = 0, green = 0, blue = 0;
                        for (int i = 0; i < cs.count; ++i) {
                            const quint32 px = p[i];
                            red += ((px >> 16) & 0xff) * w[i];
                            green += ((px >> 8) & 0xff) * w[i];
                            blue += (px & 0xff) * w[i];
                        }
                        acc[0] += red * wy;
                        acc[1] += green * wy;
                        acc[2] += blue * wy;
                    }
                }
                auto *o = reinterpret_cast<quint32 *>(outBits + r * outStride);
                for (int j = 0; j < dw; ++j) {
                    const auto level = [&](int c) { return quint32((sum[3 * j + c] + whole / 2) / whole); };
                    o[j] = 0xff000000u | level(0) << 16 | level(1) << 8 | level(2);
                }
            }
        },
        1 << 15);
    return out;
}

ImageDisplay::ImageDisplay(QWidget *parent) : QWidget(parent), m_back(palette().color(QPalette::Window))
{
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool ImageDisplay::setImage(const QImage &image)
{
    m_image = image.isNull() || image.format() == QImage::Format_RGB32 ? image
                                                                       : image.convertToFormat(QImage::Format_RGB32);
    m_scaled = QPixmap();
    m_scaledFrom = 0;
    update();
    return !m_image.isNull();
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
    const QRectF r = fitRect(m_image.size(), size());
    if (r.isEmpty()) {
        m_scaled = QPixmap();
        m_scaledFrom = 0;
        return;
    }
    const qreal dpr = devicePixelRatioF();
    const QSize device(std::max(1, int(std::lround(r.width() * dpr))), std::max(1, int(std::lround(r.height() * dpr))));
    if (!m_scaled.isNull() && m_scaledFrom == m_image.cacheKey() && m_scaled.size() == device
        && qFuzzyCompare(m_scaled.devicePixelRatio(), dpr))
        return;
    m_scaled = QPixmap::fromImage(scaleForDisplay(m_image, device));
    m_scaled.setDevicePixelRatio(dpr);
    m_scaledFrom = m_image.cacheKey();
}

void ImageDisplay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_back);
    if (m_image.isNull())
        return;
    rebuildPixmap();
    const QRectF r = fitRect(m_image.size(), size());
    if (!m_scaled.isNull())
        painter.drawPixmap(r.topLeft(), m_scaled);
    if (m_rectSelection && m_left != m_right && m_top != m_bottom) {
        const QRectF band = QRectF(imageToWidget(QPointF(m_left, m_top), m_image.size(), size()),
                                   imageToWidget(QPointF(m_right, m_bottom), m_image.size(), size()))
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
    return widgetToImage(centre, m_image.size(), size());
}

QPoint ImageDisplay::toImageEdge(QPointF widgetPoint) const
{
    const QRectF r = fitRect(m_image.size(), size());
    if (r.isEmpty())
        return {};
    const double x = (widgetPoint.x() - r.left()) * m_image.width() / r.width();
    const double y = (widgetPoint.y() - r.top()) * m_image.height() / r.height();
    return QPoint(int(std::clamp(std::nearbyint(x), 0.0, double(m_image.width()))),
                  int(std::clamp(std::nearbyint(y), 0.0, double(m_image.height()))));
}

void ImageDisplay::dragTo(QPointF widgetPoint)
{
    const QPoint edge = toImageEdge(widgetPoint);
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
    const QPoint edge = toImageEdge(event->position());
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
