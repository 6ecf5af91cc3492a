#include "colour/colour.h"

#include "app/navigator.h"
#include "colour/colourwindow.h"

namespace pictra::colour {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Colour, [] { return new ColourWindow; });
}

} // namespace pictra::colour
