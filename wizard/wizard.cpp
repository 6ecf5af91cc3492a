#include "wizard/wizard.h"

#include "app/navigator.h"

namespace pictra::wizard {

void registerWindows()
{
}

} // namespace pictra::wizard
