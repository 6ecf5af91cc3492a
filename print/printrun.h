#pragma once

#include "imaging/result.h"
#include "print/sheets.h"

#include <QImage>
#include <QString>

class QWidget;

namespace pictra::print {

// Job text of the grid print runs.
inline const QString kGridJobText = QStringLiteral("イメ－ジ印刷中");

// How a print run ended.
enum class RunEnd {
    Printed,   // the sheet went to the printer
    Cancelled, // the printer dialog was cancelled: nothing was started, no message
    Failed,    // a failure ended it; it has been reported with the beep
};

// The message a print failure is reported with: "メモリが足りません。" for lack of memory,
// else the failure's own text followed by "(", its code and ")".
QString failureMessage(const imaging::Failure &failure);

// One print run of window: shows panel (painted at once), lets the user choose the
// printer (A4 portrait, full page, unless chosen otherwise in the dialog), prints the
// sheet as one job on one page, reports a failure, and hides panel in every case.
// sheet is what the run is to print, or the failure that stops it before the dialog.
RunEnd runPrint(QWidget *window, QWidget *panel, const imaging::Result<Sheet> &sheet);

// The grid print run (image_print): one sheet of copies of image laid out by layout, with
// the grid job text.
RunEnd image_print(QWidget *window, QWidget *panel, const QImage &image, const GridLayout &layout);

} // namespace pictra::print
