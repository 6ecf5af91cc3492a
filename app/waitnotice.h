#pragma once

#include "app/navigator.h"

#include <QElapsedTimer>
#include <QPoint>

#include <chrono>

class QTimer;

namespace pictra {

// Wait notice "待って！ちょっと時間がかかります": a bare title bar shown while another window
// is being prepared. It closes itself at the first moment the event loop is idle once
// 1000 ms have passed since it was created.
class WaitNotice : public AppWindow
{
    Q_OBJECT
public:
    explicit WaitNotice(QWidget *parent = nullptr);

    // How long a notice stays at least, 1000 ms; tests shorten it. Applies to notices
    // created afterwards.
    static std::chrono::milliseconds lifetime();
    static void setLifetime(std::chrono::milliseconds lifetime);

    // Milliseconds since the notice was created.
    qint64 age() const { return m_age.elapsed(); }
    // True once Timer1 has fired; the notice then closes when the loop next waits.
    bool expired() const { return m_expired; }

protected:
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void timerFired();
    void loopIdle();

    QTimer *m_timer = nullptr;
    QElapsedTimer m_age;
    bool m_expired = false;
    bool m_placed = false;
    QPoint m_home;
    static constexpr int kMaxSnapBacks = 25;
    int m_snapBacks = 0;
};

} // namespace pictra
