#include "app/platform.h"

#include "app/settings.h"
#include "app/startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QColorDialog>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace pictra {

namespace {

// Asks for the keyboard once the dialog is on screen.
class ActivateWhenShown : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *dialog = static_cast<QWidget *>(watched);
            QTimer::singleShot(0, dialog, [dialog] {
                dialog->raise();
                dialog->activateWindow();
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

std::unique_ptr<Platform> &slot()
{
    static std::unique_ptr<Platform> current;
    return current;
}

int showBox(QWidget *parent, const QString &text, QMessageBox::StandardButtons buttons)
{
    QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, text, buttons, parent);
    if (QAbstractButton *cancel = box.button(QMessageBox::Cancel))
        cancel->setText(QStringLiteral("キャンセル"));
    box.setDefaultButton(QMessageBox::Ok);
    return execActivated(box);
}

} // namespace

int execActivated(QDialog &dialog)
{
    dialog.setFont(dialogFont());
    ActivateWhenShown activate;
    dialog.installEventFilter(&activate);
    const int result = dialog.exec();
    dialog.removeEventFilter(&activate);
    return result;
}

Platform &platform()
{
    auto &p = slot();
    if (!p)
        p = std::make_unique<DesktopPlatform>();
    return *p;
}

std::unique_ptr<Platform> setPlatform(std::unique_ptr<Platform> p)
{
    auto previous = std::move(slot());
    slot() = std::move(p);
    return previous;
}

void DesktopPlatform::alert(QWidget *parent, const QString &text)
{
    QApplication::beep();
    showBox(parent, text, QMessageBox::Ok);
}

void DesktopPlatform::message(QWidget *parent, const QString &text)
{
    showBox(parent, text, QMessageBox::Ok);
}

bool DesktopPlatform::confirm(QWidget *parent, const QString &text)
{
    return showBox(parent, text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

QString photoDialogFolder()
{
    const QString last = read_setting(kSectionAlbum, QStringLiteral("file"));
    if (last != kNotSet) {
        const QFileInfo photo(last);
        if (photo.isAbsolute() && photo.dir().exists())
            return photo.absolutePath();
    }
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QDir(pictures).exists())
        return pictures;
    return QDir::homePath();
}

std::unique_ptr<QFileDialog> makePhotoDialog(QWidget *parent, const QString &filter)
{
    auto dialog = std::make_unique<QFileDialog>(parent, QString(), photoDialogFolder(), filter);
    dialog->setFont(dialogFont());
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    return dialog;
}

std::optional<QString> DesktopPlatform::openPhotoFile(QWidget *parent, const QString &filter)
{
    const auto dialog = makePhotoDialog(parent, filter);
    if (execActivated(*dialog) != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().constFirst();
}

std::optional<QString> DesktopPlatform::chooseFolder(QWidget *parent, const QString &start)
{
    QFileDialog dialog(parent, QString(), start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (execActivated(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

std::optional<QColor> Platform::chooseColour(QWidget *, const QColor &)
{
    return std::nullopt;
}

std::optional<QColor> DesktopPlatform::chooseColour(QWidget *parent, const QColor &initial)
{
    const QColor chosen = QColorDialog::getColor(initial, parent);
    if (!chosen.isValid())
        return std::nullopt;
    return chosen;
}

bool DesktopPlatform::choosePrinter(QWidget *parent, QPrinter &printer)
{
    QPrintDialog dialog(&printer, parent);
    // Only the printer is taken from the dialog; copies and page ranges are not used.
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    return execActivated(dialog) == QDialog::Accepted;
}

bool DesktopPlatform::openDocument(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

} // namespace pictra
