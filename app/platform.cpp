#include "app/platform.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>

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

std::optional<QString> DesktopPlatform::openPhotoFile(QWidget *parent, const QString &filter)
{
    const QString path = QFileDialog::getOpenFileName(parent, QString(), QString(), filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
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
