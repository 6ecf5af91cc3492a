/*
 * Carries one sheet from a first check to the printer and turns the outcome into a RunEnd.
 * image_print builds a grid sheet and hands it to runPrint, which works in a fixed order: blank
 * check, panel, printer choice, forced settings, paper check, drawing. printAsDrawn has to follow
 * the dialog, since it overrides what was chosen there. A sheet may arrive as a failure, which is
 * reported the same way as a failure while drawing.
 */
#include "print/printrun.h"

#include <QPrintEngine>
#include <QPrinter>
#include <QWidget>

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
            // repaint paints at once; update would wait for the event loop, and the drawing could
            // start before the panel is visible.
            m_panel->repaint();
        }
    }
    ~PanelShown() { hide(); }
    // May run twice, once early from runPrint and again from the destructor; hiding a hidden
    // widget does nothing.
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

// The print engine property under which Qt's CUPS support keeps the job's CUPS options,
// as name, value, name, value ...
constexpr auto kCupsOptions = QPrintEngine::PrintEnginePropertyKey(0xfe00);

void setOption(QStringList &options, const QString &name, const QString &value)
{
    // Testing i + 1 keeps a last name without a value from being read past the end of the list.
    for (qsizetype i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == name) {
            options[i + 1] = value;
            return;
        }
    }
    options << name << value;
}

void removeOption(QStringList &options, const QString &name)
{
    // i stays put after a removal, because the next pair has moved into its place: with mirror,
    // true, fill, false, removing mirror leaves fill at 0.
    for (qsizetype i = 0; i + 1 < options.size();) {
        if (options[i] == name)
            options.remove(i, 2);
        else
            i += 2;
    }
}

} // namespace

void printAsDrawn(QPrinter &printer)
{
    // Full page comes first: in the standard mode a page layout holds margins to the printer's
    // minimum, so zero could be turned down.
    printer.setFullPage(true);
    printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    QPrintEngine *engine = printer.printEngine();
    // Output to a file takes the page settings above but has no CUPS options to change.
    if (printer.outputFormat() != QPrinter::NativeFormat || !engine)
        return;
    const QVariant stored = engine->property(kCupsOptions);
    QStringList options = stored.toStringList();
    setOption(options, QStringLiteral("number-up"), QStringLiteral("1"));
    setOption(options, QStringLiteral("print-scaling"), QStringLiteral("none"));
    setOption(options, QStringLiteral("fit-to-page"), QStringLiteral("false"));
    setOption(options, QStringLiteral("fitplot"), QStringLiteral("false"));
    setOption(options, QStringLiteral("fill"), QStringLiteral("false"));
    setOption(options, QStringLiteral("crop-to-fit"), QStringLiteral("false"));
    for (const char *name : {"number-up-layout", "scaling", "natural-scaling", "page-set", "page-ranges", "mirror",
                             "page-border", "position", "ipp-attribute-fidelity"})
        removeOption(options, QString::fromLatin1(name));
    engine->setProperty(kCupsOptions, options);
}

QString failureMessage(const imaging::Failure &failure)
{
    if (failure.outOfMemory)
        return kOutOfMemory;
    return failure.reason + u'(' + QString::number(failure.code) + u')';
}

RunEnd runPrint(QWidget *window, QWidget *panel, const imaging::Result<Sheet> &sheet, const QString &blankMessage)
{
    if (sheet && printsNothing(sheet.value())) {
        platform().message(window, blankMessage);
        return RunEnd::Refused;
    }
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
    printAsDrawn(printer);
    // Tested after printAsDrawn, so the paper is measured with the full page and zero margins the
    // job will use.
    if (!fitsWithin(sheet.value(), printableArea(printer.pageLayout()))) {
        shown.hide();
        if (!platform().confirm(window, kSheetDoesNotFit))
            return RunEnd::Cancelled;
    }

    if (auto printed = renderSheet(printer, sheet.value()); !printed)
        return fail(printed.failure());
    return RunEnd::Printed;
}

RunEnd image_print(QWidget *window, QWidget *panel, const QImage &image, const GridLayout &layout,
                   const QString &blankMessage)
{
    return runPrint(window, panel, gridSheet(layout, image, kGridJobText), blankMessage);
}

} // namespace pictra::print
