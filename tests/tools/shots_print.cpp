#include "shots.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>

#include "app/background.h"
#include "app/headsize.h"
#include "app/navigator.h"
#include "imaging/display.h"
#include "print/trimmingwindow.h"

namespace pictra::shots {

void shootPrint(const Sample &, const QString &dir)
{
    auto &nav = Navigator::instance();

    if (AppWindow *sizes = nav.open(Role::PrintBySize)) {
        save(sizes, dir, QStringLiteral("Form3"));
        if (auto *panel = sizes->findChild<QWidget *>(QStringLiteral("pnl_wait"))) {
            panel->show();
            panel->raise();
            save(sizes, dir, QStringLiteral("Form3-printing"));
            panel->hide();
        }
        sizes->close();
    }
    // The checks of the passport cut.
    if (storeDocument(Document::Passport)) {
        if (AppWindow *sizes = nav.open(Role::PrintBySize)) {
            save(sizes, dir, QStringLiteral("Form3-passport"));
            sizes->close();
        }
        (void)storeDocument(Document::General);
    }

    if (AppWindow *entry = nav.open(Role::FreeSizeEntry)) {
        if (auto *height = entry->findChild<QLineEdit *>(QStringLiteral("Text1")))
            height->setText(QStringLiteral("45"));
        if (auto *width = entry->findChild<QLineEdit *>(QStringLiteral("Text2")))
            width->setText(QStringLiteral("35"));
        save(entry, dir, QStringLiteral("Form5"));
        entry->close();
    }

    shots::changeSession([](PhotoSession &session) {
        session.freeSize = {QStringLiteral("45"), QStringLiteral("35"), 45.0 / 35.0};
    });
    if (auto *trimming = qobject_cast<print::TrimmingWindow *>(nav.open(Role::Trimming))) {
        // The photo is read on a worker; the rectangle is drawn over it.
        finishBackgroundWork();
        // A rectangle drawn over the face; a move over the display shows its ratio.
        imaging::ImageDisplay *d = trimming->display();
        d->setSelection(150, 60, 300, 253);
        const QPointF at(d->width() / 2.0, d->height() / 2.0);
        QMouseEvent move(QEvent::MouseMove, at, d->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(d, &move);
        save(trimming, dir, QStringLiteral("readfrm1"));
        trimming->close();
    }
    nav.close(Role::Main);
}

} // namespace pictra::shots
