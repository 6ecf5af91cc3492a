#pragma once

#include "app/session.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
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
    using Factory = std::function<AppWindow *()>;

    static Navigator &instance();

    void registerWindow(Role role, Factory factory);
    bool isRegistered(Role role) const;
    // Forgets every registration and window (tests).
    void reset();

    // Creates the window if it is not loaded and shows it. Null when no window is
    // registered for the role (that window does not exist yet).
    AppWindow *open(Role role);
    // Creates the window hidden if it is not loaded; it is not shown.
    AppWindow *load(Role role);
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

    // The wait notice: shown (not restarted when already open) and closed.
    void showWait();
    void closeWait();

    // The current photo session the windows share; read from the settings store the first
    // time it is asked for (and again after reset()).
    const PhotoSession &session();
    // What a window hands back when it has changed the session.
    void setSession(const PhotoSession &session);

    // What "the application ends" does; QCoreApplication::quit by default.
    void setQuitHandler(std::function<void()> handler);

signals:
    void windowOpened(pictra::Role role);
    void windowClosed(pictra::Role role);

private:
    friend class AppWindow;
    Navigator() = default;
    AppWindow *create(Role role);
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
