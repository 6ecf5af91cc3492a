#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

namespace pictra::wizard {

// A magnifier: kZoom times the full-resolution photo around one image pixel, in a square
// of kSide pixels with a cross at that pixel.
class Loupe : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kZoom = 3;
    static constexpr int kSide = 120;

    explicit Loupe(QWidget *parent);

    // Shows the pixels of photo around imagePixel; the widget keeps a copy of that part
    // only.
    void showAt(const QImage &photo, QPoint imagePixel);
    QPoint imagePixel() const { return m_pixel; }
    // The part shown, kSide / kZoom pixels square (tests).
    const QImage &part() const { return m_part; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_part;
    QPoint m_pixel;
};

} // namespace pictra::wizard
