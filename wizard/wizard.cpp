#include "wizard/wizard.h"

#include "app/navigator.h"
#include "app/paths.h"
#include "wizard/wizardwindow.h"

namespace pictra::wizard {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Wizard, [](const OpenArgs &args) { return new WizardWindow(args); });
}

bool openWithPhoto(const QString &path)
{
    // The main window, which makes the folders, has not opened. One that cannot be made
    // shows as the load's failed write.
    makePhotoFolders();
    auto &nav = Navigator::instance();
    // The stored photo, from the settings read that the wizard's opening goes on with.
    OpenArgs args;
    PhotoSession session = nav.hasSession() ? nav.session() : args.session();
    session.wizardEntry = WizardEntry::WithPhoto;
    args.setSession(session);
    auto *wizard = qobject_cast<WizardWindow *>(nav.open(Role::Wizard, args));
    if (!wizard)
        return false;
    wizard->loadPhotoFile(path);
    return true;
}

} // namespace pictra::wizard
