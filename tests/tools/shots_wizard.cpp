#include "shots.h"

#include <QComboBox>

#include "wizard/wizardwindow.h"

#include "app/background.h"
#include "app/navigator.h"
#include "imaging/display.h"
#include "wizard/markoverlay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QPushButton>

namespace pictra::shots {

namespace {

void press(QWidget *window, const char *name)
{
    if (auto *button = window->findChild<QPushButton *>(QString::fromLatin1(name))) {
        button->click();
        finishBackgroundWork();
    }
}

// A left click on the photo where image pixel p is drawn.
void clickPhoto(QWidget *window, QPoint p)
{
    auto *display = window->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"));
    if (!display || !display->hasImage())
        return;
    const QPointF at = imaging::widgetPixelFor(p, QSizeF(display->image().size()), QSizeF(display->size()));
    const QPointF global = display->mapToGlobal(at);
    QMouseEvent down(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &up);
}

// Processes events until done() or 20 s have passed.
void waitFor(const std::function<bool()> &done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) {
        finishBackgroundWork();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

} // namespace

void shootWizardGroup(const Sample &sample, const QString &dir)
{
    auto &nav = Navigator::instance();
    const QString group = sample.home + QStringLiteral("/Pictures/group.jpg");
    if (!QFile::copy(QStringLiteral(PICTRA_TEST_DATA "/faces/group.jpg"), group))
        return;
    shots::changeSession([](PhotoSession &session) { session.wizardEntry = WizardEntry::FromMain; });
    auto *w = qobject_cast<wizard::WizardWindow *>(nav.open(Role::Wizard));
    if (!w)
        return;
    finishBackgroundWork();
    nav.closeWait();
    w->loadPhotoFile(group);
    finishBackgroundWork();
    press(w, "Command1");
    auto *marks = w->findChild<wizard::MarkOverlay *>();
    waitFor([marks] { return marks && marks->faceBoxes().size() > 1; });
    save(w, dir, QStringLiteral("Form7-adjust-group"));
    clickPhoto(w, {270, 150}); // the middle man
    save(w, dir, QStringLiteral("Form7-adjust-group-chosen"));
    press(w, "CommandBackground");
    nav.close(Role::Progress);
    save(w, dir, QStringLiteral("Form7-adjust-group-replaced"));
    press(w, "Command7");
    auto *automatic = w->findChild<QPushButton *>(QStringLiteral("CommandAuto"));
    waitFor([automatic] { return automatic && automatic->isVisible(); });
    save(w, dir, QStringLiteral("Form7-head-group"));
    clickPhoto(w, {380, 130}); // the right man
    save(w, dir, QStringLiteral("Form7-head-group-other"));
    nav.close(Role::Wizard);
}

void shootWizard(const Sample &, const QString &dir)
{
    auto &nav = Navigator::instance();
    shots::changeSession([](PhotoSession &session) { session.wizardEntry = WizardEntry::FromMain; });
    AppWindow *w = nav.open(Role::Wizard);
    if (!w)
        return;
    // The stored photo is read on a worker.
    finishBackgroundWork();
    nav.closeWait();
    save(w, dir, QStringLiteral("Form7-load"));
    press(w, "Command1");
    save(w, dir, QStringLiteral("Form7-adjust"));
    press(w, "Command7");
    save(w, dir, QStringLiteral("Form7-head"));
    clickPhoto(w, {256, 15});
    save(w, dir, QStringLiteral("Form7-nose"));
    clickPhoto(w, {225, 120});
    save(w, dir, QStringLiteral("Form7-chin"));
    clickPhoto(w, {230, 178});
    save(w, dir, QStringLiteral("Form7-confirm"));
    // The passport cut's checks, then back to the general one for the shots after.
    if (auto *wizard = qobject_cast<wizard::WizardWindow *>(w)) {
        wizard->chooseDocument(Document::Passport);
        if (auto *choice = w->findChild<QComboBox *>(QStringLiteral("documentChoice")))
            choice->setCurrentIndex(1);
        save(w, dir, QStringLiteral("Form7-confirm-passport"));
        wizard->chooseDocument(Document::General);
    }
    press(w, "Command5");
    nav.closeWait();
    save(w, dir, QStringLiteral("Form7-name"));
    nav.close(Role::Wizard);
}

} // namespace pictra::shots
