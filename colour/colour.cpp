#include "colour/colour.h"

#include "app/navigator.h"
#include "colour/form8.h"

namespace pictra::colour {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Colour, [] { return new Form8; });
}

} // namespace pictra::colour
