#pragma once

#include <QSlider>

namespace pictra::colour {

// A horizontal slider that reports every mouse-button release on it, whatever the
// button and whether or not the thumb moved: a click beside the thumb moves it by the
// large step and releases without a drag, which QSlider::sliderReleased does not report.
class ReleaseSlider : public QSlider
{
    Q_OBJECT
public:
    explicit ReleaseSlider(QWidget *parent = nullptr);

    // Where the thumb is drawn now, in the slider's own coordinates.
    QRect handleRect() const;

signals:
    // After the slider has handled the release, so value() is the final position.
    void mouseReleased();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
};

} // namespace pictra::colour
