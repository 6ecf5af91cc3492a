#include "wizard/wizard.h"

#include "app/navigator.h"
#include "wizard/wizardwindow.h"

namespace pictra::wizard {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Wizard, [] { return new WizardWindow; });
}

} // namespace pictra::wizard
