#include "app/windows.h"

#include "app/navigator.h"

namespace pictra {

void registerAppWindows()
{
}

} // namespace pictra
