#pragma once

#include "imaging/result.h"
#include "print/sheets.h"

#include <QImage>
#include <QString>

class QPrinter;
class QWidget;

namespace pictra::print {

// Job text of the grid print runs.
inline const QString kGridJobText = QStringLiteral("イメ－ジ印刷中");

// How a print run ended.
enum class RunEnd {
    Printed, // the sheet went to the printer
    Cancelled, // the printer dialog, or the question about the paper, was cancelled:
               // nothing was started
    Failed, // a failure ended it; it has been reported with the beep
    Refused, // the sheet would print nothing: refused with a message before the dialog
};

// Asked when the chosen paper cannot take the whole sheet.
inline const QString kSheetDoesNotFit =
    QStringLiteral("選んだ用紙の印刷できる範囲に収まらない写真があります（はみ出した写真は切れます）。"
                   "Ａ４縦の用紙を選んでください。\nこのまま印刷しますか？");

// Sets printer to print a sheet as it is drawn: one page on one sheet at 100 %, whatever
// the dialog chose (the CUPS options for pages per sheet, scaling and fitting, page set,
// mirror and border), full page with zero margins.
void printAsDrawn(QPrinter &printer);

// The message a print failure is reported with: "メモリが足りません。" for lack of memory,
// else the failure's own text followed by "(", its code and ")".
QString failureMessage(const imaging::Failure &failure);

// One print run of window: refuses a sheet that would print nothing with blankMessage
// (no sound) before anything else; shows panel (painted at once), lets the user choose
// the printer (A4 portrait, full page, unless chosen otherwise in the dialog), asks
// kSheetDoesNotFit (OK prints all the same) when a copy lies outside the chosen paper's
// printable area, prints the sheet as one job on one page at 100 %, reports a failure,
// and hides panel in every case. sheet is what the run is to print, or the failure that
// stops it before the dialog.
RunEnd runPrint(QWidget *window, QWidget *panel, const imaging::Result<Sheet> &sheet, const QString &blankMessage);

// The grid print run (image_print): one sheet of copies of image laid out by layout, with
// the grid job text; blankMessage as for runPrint.
RunEnd image_print(QWidget *window, QWidget *panel, const QImage &image, const GridLayout &layout,
                   const QString &blankMessage);

} // namespace pictra::print
