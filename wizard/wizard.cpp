#include "wizard/wizard.h"

#include "app/navigator.h"
#include "app/paths.h"
#include "wizard/wizardwindow.h"

namespace pictra::wizard {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Wizard, [] { return new WizardWindow; });
}

bool openWithPhoto(const QString &path)
{
    // The main window, which makes the folders, has not opened. One that cannot be made
    // shows as the load's failed write.
    makePhotoFolders();
    auto &nav = Navigator::instance();
    PhotoSession session = nav.session();
    session.wizardEntry = WizardEntry::WithPhoto;
    nav.setSession(session);
    auto *wizard = qobject_cast<WizardWindow *>(nav.open(Role::Wizard));
    if (!wizard)
        return false;
    wizard->loadPhotoFile(path);
    return true;
}

} // namespace pictra::wizard
