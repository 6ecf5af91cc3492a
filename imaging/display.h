#pragma once

#include <QImage>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QWidget>

namespace pictra::imaging {

class PolygonCut;

// Where an image of imageSize is drawn in a box of boxSize: scaled to fit, aspect kept,
// centred. Empty for an empty image or box.
QRectF fitRect(QSizeF imageSize, QSizeF boxSize);
// The image pixel under a widget point, the exact inverse of the drawing transform of
// fitRect (points outside the drawn image map outside the image: negative or >= size).
QPoint widgetToImage(QPointF widgetPoint, QSizeF imageSize, QSizeF boxSize);
// The widget point where image point p is drawn.
QPointF imageToWidget(QPointF imagePoint, QSizeF imageSize, QSizeF boxSize);
// The widget pixel that shows the centre of image pixel p: a click there reports p
// whenever the image is shown at its size or larger, and a pixel within one display
// pixel's width of p when it is reduced.
QPoint widgetPixelFor(QPoint imagePixel, QSizeF imageSize, QSizeF boxSize);

// The selection dragged from press towards pointer (image pixel edges) held to
// heightOverWidth within an image of bounds: it grows from press towards the pointer's
// side until it reaches the pointer in one direction, where it ends at the pointer; the
// other side is the nearest whole pixel to the ratio. It stays on the image. Returns
// the moving corner.
QPoint heldToRatio(QPoint press, QPoint pointer, double heightOverWidth, QSize bounds);

// The largest rectangle of heightOverWidth inside within, centred in it, in whole
// pixels; within itself when the ratio is not positive or within is empty.
QRect fittedToRatio(QRect within, double heightOverWidth);

// The image display (Ik5Disp / ImgKitDisp): shows one image scaled to fit, aspect kept,
// centred, from a cached scaled pixmap (area-averaged, rebuilt only when the image or
// the widget size changes); reports clicks and mouse moves in image pixels; optional
// rubber-band rectangle selection.
//
// A click or move reports the image pixel under the centre of the widget pixel the
// pointer is on (widgetToImage of that centre). Selection edges are the pointer's
// positions taken as edges between image pixels (a drag over 300 widget pixels of a
// photo shown at its size selects 300 pixels), kept within the photo.
class ImageDisplay : public QWidget
{
    Q_OBJECT
public:
    explicit ImageDisplay(QWidget *parent = nullptr);

    // Holds image and draws it; false (nothing held) for a null image.
    bool setImage(const QImage &image);
    // Draws picture for an image of imageSize that the caller holds (image() is then
    // null): clicks and the selection are in that image's pixels. picture is drawn as it
    // is when its size is pixmapSizeFor(imageSize), else scaled to it; when the drawn
    // size changes, pictureSizeChanged() asks for a new one. False for an empty size or
    // a null picture (nothing shown).
    bool setPicture(QSize imageSize, const QImage &picture);
    // The picture the display draws of image at its present size: image area-averaged
    // to pixmapSizeFor(image.size()) (scaleForDisplay); null when nothing would be drawn.
    QImage pictureFor(const QImage &image) const;
    // The size in device pixels of the pixmap the display builds for an image of
    // imageSize at its present size; empty when nothing would be drawn.
    QSize pixmapSizeFor(QSize imageSize) const;
    // Empties the display.
    void clear();
    bool hasImage() const { return !m_imageSize.isEmpty(); }
    const QImage &image() const { return m_image; }
    QSize imageSize() const { return m_imageSize; }

    void setBackColour(const QColor &colour);

    // Rectangle selection: when on, a drag draws a rubber band.
    void setRectSelection(bool on);
    bool rectSelection() const { return m_rectSelection; }
    // The selection in image pixels, right and bottom exclusive; ordered (left <= right,
    // top <= bottom) once the button is released, following the drag before that.
    int rectLeft() const { return m_left; }
    int rectTop() const { return m_top; }
    int rectRight() const { return m_right; }
    int rectBottom() const { return m_bottom; }
    void setSelection(int left, int top, int right, int bottom);
    // Holds a dragged selection to heightOverWidth; 0 (the default) leaves it free.
    void setSelectionRatio(double heightOverWidth) { m_selectionRatio = heightOverWidth; }

    // The cached pixmap as last drawn (tests and benchmarks).
    const QPixmap &scaledPixmap() const { return m_scaled; }

signals:
    // A left-button press on the display, at the image pixel under it.
    void clicked(QPoint imagePixel);
    // Any mouse move over the display.
    void mouseMoved(QPoint imagePixel);
    void selectionChanged();
    // The drawn size changed while a picture given by setPicture() is shown.
    void pictureSizeChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void rebuildPixmap();
    QPoint toImage(QPointF widgetPoint) const;
    QPoint toImageEdge(QPointF widgetPoint) const;
    void dragTo(QPointF widgetPoint);
    QPoint dragEdge(QPointF widgetPoint) const;

    QImage m_image;
    QSize m_imageSize;
    QImage m_picture; // given by setPicture(), when m_image is null
    QPixmap m_scaled;
    qint64 m_scaledFrom = 0; // cacheKey of the image m_scaled was made from
    QColor m_back;
    bool m_rectSelection = false;
    bool m_dragging = false;
    QPoint m_pressPixel;
    double m_selectionRatio = 0;
    int m_left = 0, m_top = 0, m_right = 0, m_bottom = 0;
};

// Area-averaging downscale of source to size (each result pixel the mean of the source
// pixels it covers); upscales bilinearly. Used for the display's cached pixmap.
QImage scaleForDisplay(const QImage &source, QSize size);

// scaleForDisplay of the image cut would make, at size, without making that image: a
// reduction asks for the cut's rows a few at a time. Null for an empty size or when
// memory is short.
QImage scaleCutForDisplay(const PolygonCut &cut, QSize size);

} // namespace pictra::imaging
