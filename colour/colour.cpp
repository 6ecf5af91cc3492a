#include "colour/colour.h"

#include "app/navigator.h"
#include "colour/colourwindow.h"

namespace pictra::colour {

void registerWindows()
{
    Navigator::instance().registerWindow(Role::Colour, [](const OpenArgs &args) { return new ColourWindow(args); });
}

} // namespace pictra::colour
