/*
 * Opens the colour window and saves it twice, first untouched and then after four sliders have
 * been moved one after another, each move ended by a mouse press and release on the thumb.
 */
#include "shots.h"

#include <QCoreApplication>
#include <QMouseEvent>

#include "app/navigator.h"
#include "colour/colourwindow.h"
#include "colour/releaseslider.h"

namespace pictra::shots {

namespace {

// Moves the slider to value and releases the mouse on its thumb, as a drag would end.
void releaseAt(colour::ColourWindow *w, colour::Adjustment a, int value)
{
    // An adjustment without such a slider is skipped.
    auto *s = qobject_cast<colour::ReleaseSlider *>(w->slider(a));
    if (!s)
        return;
    // The value is set before the thumb is located, so both mouse events land where the thumb is
    // now. Without a move between them the drag ends at this value.
    s->setValue(value);
    const QPointF at = s->handleRect().center();
    const QPointF global = s->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s, &release);
}

} // namespace

void shootColour(const Sample &, const QString &dir)
{
    auto *w = qobject_cast<colour::ColourWindow *>(Navigator::instance().open(Role::Colour));
    if (!w)
        return;
    save(w, dir, QStringLiteral("Form8"));

    releaseAt(w, colour::Adjustment::Brightness, 10);
    releaseAt(w, colour::Adjustment::Red, 15);
    releaseAt(w, colour::Adjustment::Blue, -10);
    releaseAt(w, colour::Adjustment::Contrast, 25);
    save(w, dir, QStringLiteral("Form8-adjusted"));
    w->close();
    settle();
}

} // namespace pictra::shots
