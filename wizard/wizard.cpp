#include "wizard/wizard.h"

#include "app/navigator.h"
#include "wizard/form7.h"

namespace pictra::wizard {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Wizard, [] { return new Form7; });
}

} // namespace pictra::wizard
