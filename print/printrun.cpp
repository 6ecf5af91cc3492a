#include "print/printrun.h"

#include <QPrinter>
#include <QWidget>

#include "app/appvalues.h"
#include "app/platform.h"
#include "imaging/printjob.h"

namespace pictra::print {

namespace {

const QString kOutOfMemory = QStringLiteral("メモリが足りません。");

// Hides the panel however the run ends.
class PanelShown
{
public:
    explicit PanelShown(QWidget *panel)
        : m_panel(panel)
    {
        if (m_panel) {
            m_panel->show();
            m_panel->raise();
            m_panel->repaint();
        }
    }
    ~PanelShown() { hide(); }
    void hide()
    {
        if (m_panel)
            m_panel->hide();
    }
    PanelShown(const PanelShown &) = delete;
    PanelShown &operator=(const PanelShown &) = delete;

private:
    QWidget *m_panel;
};

} // namespace

QString failureMessage(const imaging::Failure &failure)
{
    if (failure.outOfMemory)
        return kOutOfMemory;
    return failure.reason + u'(' + QString::number(failure.code) + u')';
}

RunEnd runPrint(QWidget *window, QWidget *panel, const imaging::Result<Sheet> &sheet)
{
    PanelShown shown(panel);
    // The panel goes before the message box comes up.
    const auto fail = [&](const imaging::Failure &failure) {
        shown.hide();
        platform().alert(window, failureMessage(failure));
        return RunEnd::Failed;
    };
    if (!sheet)
        return fail(sheet.failure());

    QPrinter printer(QPrinter::HighResolution);
    imaging::PrintJob::preparePrinter(printer);
    if (!platform().choosePrinter(window, printer))
        return RunEnd::Cancelled;
    // Only the printer is taken from the dialog: one copy of the one sheet.
    printer.setCopyCount(1);
    printer.setCollateCopies(false);
    printer.setPrintRange(QPrinter::AllPages);

    if (auto printed = renderSheet(printer, sheet.value()); !printed)
        return fail(printed.failure());
    return RunEnd::Printed;
}

RunEnd image_print(QWidget *window, QWidget *panel, const QImage &image, const GridLayout &layout)
{
    return runPrint(window, panel, gridSheet(layout, image, kGridJobText));
}

} // namespace pictra::print
