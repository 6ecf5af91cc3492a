#include "app/progresswindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QShortcut>

#include "app/controls.h"
#include "app/layout.h"

namespace pictra {

ProgressWindow::ProgressWindow(QWidget *parent)
    : AppWindow(Role::Progress, parent)
{
    setObjectName(QStringLiteral("Form6"));
    // Title bar only: no close box, no window menu, no minimise or maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setWindowTitle(QStringLiteral("進捗状況"));
    layout::setColours(this, layout::kWindowGrey);
    setFont(layout::font(9));

    m_percent = makeControl<Label>(this, "Label1", 600, 360, 2655, 255);
    m_percent->setText(QStringLiteral("Label1"));
    m_percent->setAlignment(Qt::AlignCenter);
    m_percent->setBorder(true);
    m_percent->setBackColour(QApplication::palette().color(QPalette::Base));
    m_percent->setForeColour(layout::vb(0x00FF8080));

    auto *unit = makeControl<Label>(this, "Label2", 3480, 360, 0, 0);
    unit->setTextAndSize(QStringLiteral("％"));

    m_stop = makeButton(this, "Command1", QStringLiteral("中止"), 1200, 960, 1335, 495, layout::font(9.75, true),
                        QApplication::palette().color(QPalette::Button));
    m_stop->setDefault(true);
    connect(m_stop, &QPushButton::clicked, this, &ProgressWindow::abortRequested);

    // The default button: Enter presses it wherever the focus is in the window.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *enter = new QShortcut(QKeySequence(key), this);
        enter->setContext(Qt::WindowShortcut);
        connect(enter, &QShortcut::activated, m_stop, &QPushButton::click);
    }

    layout::setClientSize(this, 3900, 1725);
    layout::centreOnScreen(this);
}

void ProgressWindow::setPercent(int p)
{
    m_percent->setText(QString::number(p));
    // Called from inside a running file operation: paint now, not at the next idle moment.
    m_percent->repaint();
}

QString ProgressWindow::percentText() const
{
    return m_percent->text();
}

void ProgressWindow::finish()
{
    close();
}

void ProgressWindow::closeEvent(QCloseEvent *event)
{
    // A close request of the window system (there is no close box, but Alt+F4 and the
    // task bar can still ask): the running operation owns the window.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    AppWindow::closeEvent(event);
}

} // namespace pictra
