#pragma once

#include <QString>

#include <memory>
#include <optional>

class QColor;
class QFileDialog;
class QDialog;
class QPrinter;
class QUrl;
class QWidget;

namespace pictra {

// Title of every message box.
inline const QString kApplicationTitle = QStringLiteral("PICTRA LITE");

// Everything that needs a person or the desktop goes through here, so that tests can
// answer it without a modal dialog.
class Platform
{
public:
    virtual ~Platform() = default;

    // Failure report: the system's alert sound, then a message box with OK only.
    virtual void alert(QWidget *parent, const QString &text) = 0;
    // Input-validation message: a message box with OK only, no sound.
    virtual void message(QWidget *parent, const QString &text) = 0;
    // A question with OK and "キャンセル", no sound; true for OK.
    virtual bool confirm(QWidget *parent, const QString &text) = 0;
    // The photo file-open dialog; nullopt when cancelled. filter is a QFileDialog filter.
    virtual std::optional<QString> openPhotoFile(QWidget *parent, const QString &filter) = 0;
    // A folder dialog starting at start; nullopt when cancelled.
    virtual std::optional<QString> chooseFolder(QWidget *parent, const QString &start)
    {
        (void)parent;
        (void)start;
        return std::nullopt;
    }
    // The system's printer dialog; true when a printer was chosen (printer is set up
    // for it), false when cancelled.
    virtual bool choosePrinter(QWidget *parent, QPrinter &printer) = 0;
    // Opens a document (the manual) in the desktop's viewer for it; false when it could
    // not be handed over.
    virtual bool openDocument(const QUrl &url)
    {
        (void)url;
        return false;
    }
    // The colour dialog starting at initial (opaque colours only); nullopt when cancelled.
    virtual std::optional<QColor> chooseColour(QWidget *parent, const QColor &initial);
};

// The installed platform; the desktop one unless a test installed another.
Platform &platform();
// Installs p; returns the previous one.
std::unique_ptr<Platform> setPlatform(std::unique_ptr<Platform> p);

// Where the photo file dialog opens: the folder of the last photo loaded ("file"), else
// the user's Pictures folder, else the home folder.
QString photoDialogFolder();
// The photo file-open dialog as the desktop platform shows it.
std::unique_ptr<QFileDialog> makePhotoDialog(QWidget *parent, const QString &filter);
// Runs dialog modally and activates it once it is shown: a window manager that maps a
// new box without the keyboard focus would leave Enter going to the window behind it.
int execActivated(QDialog &dialog);

// The desktop implementation: QApplication::beep, QMessageBox, QFileDialog, QPrintDialog.
class DesktopPlatform : public Platform
{
public:
    void alert(QWidget *parent, const QString &text) override;
    void message(QWidget *parent, const QString &text) override;
    bool confirm(QWidget *parent, const QString &text) override;
    std::optional<QString> openPhotoFile(QWidget *parent, const QString &filter) override;
    std::optional<QString> chooseFolder(QWidget *parent, const QString &start) override;
    bool choosePrinter(QWidget *parent, QPrinter &printer) override;
    bool openDocument(const QUrl &url) override;
    std::optional<QColor> chooseColour(QWidget *parent, const QColor &initial) override;
};

} // namespace pictra
