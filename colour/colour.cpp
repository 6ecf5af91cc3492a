#include "colour/colour.h"

#include "app/navigator.h"

namespace pictra::colour {

void registerWindows()
{
}

} // namespace pictra::colour
