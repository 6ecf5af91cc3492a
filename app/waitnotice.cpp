#include "app/waitnotice.h"

#include <QAbstractEventDispatcher>
#include <QMoveEvent>
#include <QShowEvent>
#include <QTimer>

#include "app/layout.h"

namespace pictra {

namespace {
std::chrono::milliseconds g_lifetime{1000};
}

std::chrono::milliseconds WaitNotice::lifetime()
{
    return g_lifetime;
}

void WaitNotice::setLifetime(std::chrono::milliseconds lifetime)
{
    g_lifetime = lifetime;
}

WaitNotice::WaitNotice(QWidget *parent)
    : AppWindow(Role::Wait, parent)
{
    m_age.start();
    setObjectName(QStringLiteral("Form2"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("待って！ちょっと時間がかかります"));
    layout::setColours(this, layout::kWindowGrey);
    layout::setClientSize(this, 4680, 30);
    layout::centreOnScreen(this);

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(g_lifetime);
    m_timer->setSingleShot(true);
    // Never early: the notice is promised for a whole second.
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &WaitNotice::timerFired);
    m_timer->start();
}

void WaitNotice::timerFired()
{
    m_expired = true;
    // The timer also fires inside processEvents() called from a busy handler, so the
    // notice waits for the loop to be about to wait for new events: only then is the
    // thread idle.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &WaitNotice::loopIdle, Qt::UniqueConnection);
    else
        close();
}

void WaitNotice::loopIdle()
{
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread()))
        disconnect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &WaitNotice::loopIdle);
    close();
}

void WaitNotice::showEvent(QShowEvent *event)
{
    AppWindow::showEvent(event);
    if (!m_placed) {
        m_placed = true;
        layout::centreOnScreen(this);
        m_home = pos();
    }
}

void WaitNotice::moveEvent(QMoveEvent *event)
{
    AppWindow::moveEvent(event);
    // The notice cannot be dragged: a move by the window system is undone. Bounded, so
    // that a window manager that insists on its own place is not fought forever.
    if (m_placed && event->spontaneous() && pos() != m_home && m_snapBacks < kMaxSnapBacks) {
        ++m_snapBacks;
        move(m_home);
    }
}

} // namespace pictra
