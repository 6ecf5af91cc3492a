#pragma once

#include "app/session.h"
#include "app/settings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace pictra {

// Every top-level window of the application, by role.
enum class Role {
    Main, // MainWindow
    Help, // HelpWindow
    NameEntry, // NameWindow
    Wait, // WaitNotice
    Progress, // ProgressWindow
    Wizard, // WizardWindow
    Colour, // ColourWindow
    PrintBySize, // PrintWindow
    FreeSizeEntry, // FreeSizeWindow
    Trimming, // TrimmingWindow
};

// What a window is opened with: the photo session its opener hands it, and the settings
// as one read of the file finds them, made the first time they are asked for, so that an
// opening reads the file once at most.
class OpenArgs
{
public:
    OpenArgs() = default;
    // Implicit: a window opens the next one with its own session.
    OpenArgs(PhotoSession session)
        : m_session(std::move(session))
    {}

    bool hasSession() const { return m_session.has_value(); }
    // The session handed over; the stored one when none was (read from settings()).
    const PhotoSession &session() const;
    void setSession(PhotoSession session) { m_session = std::move(session); }

    const SettingsSnapshot &settings() const;

private:
    mutable std::optional<PhotoSession> m_session;
    mutable std::shared_ptr<const SettingsSnapshot> m_settings;
};

// What other windows may ask of the main window.
class MainWindowInterface
{
public:
    virtual ~MainWindowInterface() = default;
    virtual void setNameLine(const QString &text) = 0;
};

// Base of every top-level window: destroyed when it closes, reported to the navigator.
class AppWindow : public QWidget
{
    Q_OBJECT
public:
    explicit AppWindow(Role role, QWidget *parent = nullptr);
    Role role() const { return m_role; }

protected:
    // The window's own closing steps; runs once, for any cause of closing.
    virtual void closing() {}
    void closeEvent(QCloseEvent *event) override;

private:
    Role m_role;
    bool m_closed = false;
};

// The one way windows open and close each other. A window is created (and runs its
// opening) when it is opened and destroyed when it closes; opening it again makes a new
// one. The application ends when no window is left.
class Navigator : public QObject
{
    Q_OBJECT
public:
    using Factory = std::function<AppWindow *(const OpenArgs &)>;
    // For a window that needs nothing of its opener.
    using PlainFactory = std::function<AppWindow *()>;

    static Navigator &instance();

    void registerWindow(Role role, Factory factory);
    void registerWindow(Role role, PlainFactory factory);
    bool isRegistered(Role role) const;
    // Forgets every registration and window (tests).
    void reset();

    // Creates the window if it is not loaded and shows it. Null when no window is
    // registered for the role (that window does not exist yet). A window created is given
    // args; without a session there, the one last handed over (session()).
    AppWindow *open(Role role, const OpenArgs &args = {});
    // Creates the window hidden if it is not loaded; it is not shown.
    AppWindow *load(Role role, const OpenArgs &args = {});
    // Closes the window if it is loaded; a window still running its opening stays.
    void close(Role role);

    bool isLoaded(Role role) const;
    AppWindow *window(Role role) const;
    template <typename T>
    T *windowAs(Role role) const
    {
        return qobject_cast<T *>(window(role));
    }
    // Loaded windows, shown or hidden.
    int loadedCount() const;

    // Sets the main window's name line; loads the main window (running its start-up
    // sequence, hidden) when it is closed.
    void setMainNameLine(const QString &text);

    // The progress window of a file operation: opened (or kept) with what its "中止" does
    // while context lives, given a percentage, closed with close(Role::Progress).
    void openProgress(QObject *context, std::function<void()> onStop);
    void setProgress(int percent);

    // The wait notice: shown (not restarted when already open) and closed.
    void showWait();
    void closeWait();

    // The session last handed over: given to a window opened with one, or handed back by
    // a window that changed it. Read from the settings store when nothing was handed over
    // yet (and again after reset()). Windows are given theirs when they open.
    const PhotoSession &session();
    bool hasSession() const { return m_session.has_value(); }
    // What a window hands back when it has changed its session.
    void setSession(const PhotoSession &session);

    // What "the application ends" does; QCoreApplication::quit by default.
    void setQuitHandler(std::function<void()> handler);

signals:
    void windowOpened(pictra::Role role);
    void windowClosed(pictra::Role role);

private:
    friend class AppWindow;
    Navigator() = default;
    AppWindow *create(Role role, const OpenArgs &args);
    void windowClosing(AppWindow *window);
    void quitIfNoWindowLeft();

    std::map<Role, Factory> m_factories;
    std::map<Role, QPointer<AppWindow>> m_windows;
    std::set<Role> m_opening;
    std::function<void()> m_quit;
    std::optional<PhotoSession> m_session;
    bool m_quitCheckPending = false;
};

} // namespace pictra
