#pragma once

#include "print/sheets.h"

#include <QImage>
#include <QSizeF>
#include <QWidget>

#include <functional>

namespace pictra::print {

// A sheet as it will print, drawn by the routine that prints it, at true size where the
// screen's resolution is known, with "印刷" and "キャンセル". It belongs to the window that
// opened it and closes with it.
class PreviewWindow : public QWidget
{
    Q_OBJECT
public:
    // print runs the owner's own print of the same sheet; the preview closes first.
    PreviewWindow(QWidget *owner, const Sheet &sheet, std::function<void()> print);

    // The page of sheet at dotsPerInch on white paper of paperMm (A4 unless given).
    static imaging::Result<QImage> renderPage(const Sheet &sheet, double dotsPerInch,
                                              QSizeF paperMm = QSizeF(210, 297));
    // Device-independent pixels per inch that show a millimetre as a millimetre on the
    // owner's screen; 96 when the screen does not tell its size.
    static double trueScaleDpi(const QWidget *owner);

    const QImage &page() const { return m_page; }
    double dotsPerInch() const { return m_dpi; }

    // Opens the preview of sheet for owner (a failure to draw it is reported there).
    static PreviewWindow *show(QWidget *owner, const imaging::Result<Sheet> &sheet, std::function<void()> print);

private:
    QImage m_page;
    double m_dpi = 96;
};

} // namespace pictra::print
