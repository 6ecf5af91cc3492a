#include "app/navigator.h"

#include "app/controls.h"
#include "app/progresswindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>

namespace pictra {

AppWindow::AppWindow(Role role, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_role(role)
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void AppWindow::closeEvent(QCloseEvent *event)
{
    if (!m_closed) {
        m_closed = true;
        Navigator::instance().windowClosing(this);
        closing();
    }
    event->accept();
}

const PhotoSession &OpenArgs::session() const
{
    if (!m_session)
        m_session = PhotoSession::read(settings());
    return *m_session;
}

const SettingsSnapshot &OpenArgs::settings() const
{
    if (!m_settings)
        m_settings = std::make_shared<const SettingsSnapshot>(read_settings());
    return *m_settings;
}

Navigator &Navigator::instance()
{
    static Navigator navigator;
    return navigator;
}

void Navigator::registerWindow(Role role, Factory factory)
{
    m_factories[role] = std::move(factory);
}

void Navigator::registerWindow(Role role, PlainFactory factory)
{
    m_factories[role] = [factory = std::move(factory)](const OpenArgs &) { return factory(); };
}

bool Navigator::isRegistered(Role role) const
{
    return m_factories.count(role) != 0;
}

void Navigator::reset()
{
    for (auto &[role, window] : m_windows) {
        if (window)
            delete window.data();
    }
    m_windows.clear();
    m_factories.clear();
    m_opening.clear();
    m_quit = nullptr;
    m_session.reset();
}

const PhotoSession &Navigator::session()
{
    if (!m_session)
        m_session = PhotoSession::read();
    return *m_session;
}

void Navigator::setSession(const PhotoSession &session)
{
    m_session = session;
}

AppWindow *Navigator::create(Role role, const OpenArgs &given)
{
    const auto factory = m_factories.find(role);
    if (factory == m_factories.end())
        return nullptr;
    OpenArgs args = given;
    if (args.hasSession())
        m_session = args.session();
    else if (m_session)
        args.setSession(*m_session);
    // Otherwise the window reads the stored session when it asks for one, from the
    // settings read of its opening.
    m_opening.insert(role);
    AppWindow *w = factory->second(args);
    m_opening.erase(role);
    if (w) {
        m_windows[role] = w;
        // Controls that reach past the window's edges widen it.
        growToHold(w);
    }
    return w;
}

AppWindow *Navigator::load(Role role, const OpenArgs &args)
{
    if (AppWindow *w = window(role))
        return w;
    return create(role, args);
}

AppWindow *Navigator::open(Role role, const OpenArgs &args)
{
    AppWindow *w = window(role);
    const bool created = !w;
    if (created)
        w = create(role, args);
    if (!w)
        return nullptr;
    w->show();
    w->raise();
    w->activateWindow();
    if (created)
        emit windowOpened(role);
    return w;
}

void Navigator::close(Role role)
{
    if (m_opening.count(role))
        return;
    if (AppWindow *w = window(role))
        w->close();
}

bool Navigator::isLoaded(Role role) const
{
    return window(role) != nullptr;
}

AppWindow *Navigator::window(Role role) const
{
    const auto it = m_windows.find(role);
    return it == m_windows.end() ? nullptr : it->second.data();
}

int Navigator::loadedCount() const
{
    int n = 0;
    for (const auto &[role, window] : m_windows)
        n += window ? 1 : 0;
    return n;
}

void Navigator::setMainNameLine(const QString &text)
{
    if (auto *main = dynamic_cast<MainWindowInterface *>(load(Role::Main)))
        main->setNameLine(text);
}

void Navigator::openProgress(QObject *context, std::function<void()> onStop)
{
    if (auto *progress = qobject_cast<ProgressWindow *>(open(Role::Progress)))
        connect(progress, &ProgressWindow::abortRequested, context, std::move(onStop));
}

void Navigator::setProgress(int percent)
{
    if (auto *progress = windowAs<ProgressWindow>(Role::Progress))
        progress->setPercent(percent);
}

void Navigator::showWait()
{
    const bool wasOpen = isLoaded(Role::Wait);
    AppWindow *w = open(Role::Wait);
    // Drawn now, without running the event loop inside the caller: the window that opens
    // next builds its controls before the loop runs again; its reading runs on a worker.
    if (w && !wasOpen)
        w->repaint();
}

void Navigator::closeWait()
{
    close(Role::Wait);
}

void Navigator::setQuitHandler(std::function<void()> handler)
{
    m_quit = std::move(handler);
}

void Navigator::windowClosing(AppWindow *w)
{
    const Role role = w->role();
    const auto it = m_windows.find(role);
    if (it != m_windows.end() && it->second == w)
        m_windows.erase(it);
    emit windowClosed(role);
    if (!m_quitCheckPending) {
        // Checked once the handler that closed the window has run to its end: it may
        // open the next window.
        m_quitCheckPending = true;
        QTimer::singleShot(0, this, [this] { quitIfNoWindowLeft(); });
    }
}

void Navigator::quitIfNoWindowLeft()
{
    m_quitCheckPending = false;
    // A window still running its opening (a message box there runs a nested loop) is not
    // in the list yet, but it is a window.
    if (loadedCount() != 0 || !m_opening.empty())
        return;
    if (m_quit)
        m_quit();
    else
        QCoreApplication::quit();
}

} // namespace pictra
