#include "app/platform.h"

#include "app/settings.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QStandardPaths>

namespace pictra {

namespace {

std::unique_ptr<Platform> &slot()
{
    static std::unique_ptr<Platform> current;
    return current;
}

void showBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, kApplicationTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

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
    showBox(parent, text);
}

void DesktopPlatform::message(QWidget *parent, const QString &text)
{
    showBox(parent, text);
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
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    return dialog;
}

std::optional<QString> DesktopPlatform::openPhotoFile(QWidget *parent, const QString &filter)
{
    const auto dialog = makePhotoDialog(parent, filter);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return dialog->selectedFiles().constFirst();
}

bool DesktopPlatform::choosePrinter(QWidget *parent, QPrinter &printer)
{
    QPrintDialog dialog(&printer, parent);
    // Only the printer is taken from the dialog; copies and page ranges are not used.
    dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
    dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
    dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace pictra
