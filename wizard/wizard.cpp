#include "wizard/wizard.h"

#include "app/appvalues.h"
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
    app_values().wizard_step = 6;
    auto *wizard = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
    if (!wizard)
        return false;
    wizard->loadPhotoFile(path);
    return true;
}

} // namespace pictra::wizard
