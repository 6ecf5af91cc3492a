/*
 * Draws a sheet as a page image at the screen's own scale and shows it in a window with print and
 * cancel buttons. show() is the way in: it turns away a failed sheet, builds the window, and drops
 * it again when the page could not be drawn. The constructor picks the resolution, has
 * renderPage() draw the page and puts the result in a scroll area. The print callback runs only
 * after the window has been told to close.
 */
#include "print/previewwindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/layout.h"
#include "app/platform.h"
#include "print/printrun.h"

#include <cmath>

namespace pictra::print {

namespace {

constexpr double kMmPerInch = 25.4;

} // namespace

imaging::Result<QImage> PreviewWindow::renderPage(const Sheet &sheet, double dotsPerInch, QSizeF paperMm)
{
    // Millimetres to pixels: 210 mm at 96 dots per inch is 793.7, so 794.
    const QSize pixels(int(std::lround(paperMm.width() / kMmPerInch * dotsPerInch)),
                       int(std::lround(paperMm.height() / kMmPerInch * dotsPerInch)));
    QImage page(pixels, QImage::Format_RGB32);
    if (page.isNull())
        return imaging::Failure{QStringLiteral("メモリが足りません"), 0, true};
    // A new QImage holds undefined pixels, so the paper has to be painted first.
    page.fill(Qt::white);
    if (auto drawn = renderSheet(page, dotsPerInch, sheet); !drawn)
        return drawn.failure();
    return page;
}

double PreviewWindow::trueScaleDpi(const QWidget *owner)
{
    const QScreen *screen = owner ? owner->screen() : nullptr;
    if (!screen)
        return 96;
    // The size a screen reports is sometimes made up; trust it within sane bounds only.
    const double physical = screen->physicalDotsPerInch() / screen->devicePixelRatio();
    // Anything outside 50 to 400, or a screen that reports no physical width, falls back to 96.
    if (std::isfinite(physical) && physical >= 50 && physical <= 400 && screen->physicalSize().width() > 0)
        return physical;
    return 96;
}

PreviewWindow::PreviewWindow(QWidget *owner, const Sheet &sheet, std::function<void()> print)
    : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("PreviewWindow"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("印刷プレビュー"));
    setWindowModality(Qt::NonModal);
    m_dpi = trueScaleDpi(owner);
    // On failure m_page stays null, which show() checks for.
    if (auto page = renderPage(sheet, m_dpi))
        m_page = std::move(page).value();

    auto *pageLabel = new QLabel;
    pageLabel->setObjectName(QStringLiteral("previewPage"));
    pageLabel->setPixmap(QPixmap::fromImage(m_page));
    pageLabel->setFrameShape(QFrame::Box);
    auto *scroll = new QScrollArea;
    scroll->setWidget(pageLabel);
    scroll->setAlignment(Qt::AlignHCenter);
    scroll->setBackgroundRole(QPalette::Dark);

    auto *printButton = new QPushButton(QStringLiteral("印刷"));
    printButton->setObjectName(QStringLiteral("previewPrint"));
    auto *cancelButton = new QPushButton(QStringLiteral("キャンセル"));
    cancelButton->setObjectName(QStringLiteral("previewCancel"));
    for (QPushButton *b : {printButton, cancelButton}) {
        b->setFont(layout::font(12, true));
        b->setMinimumWidth(120);
    }
    connect(cancelButton, &QPushButton::clicked, this, &QWidget::close);
    connect(printButton, &QPushButton::clicked, this, [this, print] {
        // With WA_DeleteOnClose, close() only schedules the delete, so the captured print is still
        // there to call.
        close();
        if (print)
            print();
    });

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(printButton);
    buttons->addWidget(cancelButton);
    auto *box = new QVBoxLayout(this);
    box->addWidget(scroll);
    box->addLayout(buttons);

    // As large as the page, within the screen.
    QSize wanted = m_page.size() + QSize(60, 90);
    // A 794 by 1123 page wants 854 by 1213; where 1920 by 1080 is available it gets 854 by 972 and
    // scrolls.
    if (const QScreen *s = screen())
        wanted = wanted.boundedTo(s->availableGeometry().size() * 0.9);
    resize(wanted);
}

PreviewWindow *PreviewWindow::show(QWidget *owner, const imaging::Result<Sheet> &sheet, std::function<void()> print)
{
    if (!sheet) {
        platform().alert(owner, failureMessage(sheet.failure()));
        return nullptr;
    }
    auto *preview = new PreviewWindow(owner, sheet.value(), std::move(print));
    if (preview->page().isNull()) {
        platform().alert(owner, QStringLiteral("メモリが足りません。"));
        delete preview;
        return nullptr;
    }
    // Qualified because the static show() of this class hides QWidget's own.
    preview->QWidget::show();
    preview->raise();
    return preview;
}

} // namespace pictra::print
