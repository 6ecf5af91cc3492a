#include "colour/releaseslider.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>

namespace pictra::colour {

ReleaseSlider::ReleaseSlider(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{}

QRect ReleaseSlider::handleRect() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

void ReleaseSlider::mousePressEvent(QMouseEvent *event)
{
    QSlider::mousePressEvent(event);
    // Keep the press (QSlider ignores buttons it does not use) so that the release of
    // any button comes back here and not to the window.
    event->accept();
}

void ReleaseSlider::mouseReleaseEvent(QMouseEvent *event)
{
    QSlider::mouseReleaseEvent(event);
    event->accept();
    emit mouseReleased();
}

} // namespace pictra::colour
