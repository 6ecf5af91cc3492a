#include "print/print.h"

#include "app/navigator.h"
#include "print/freesizewindow.h"
#include "print/printwindow.h"
#include "print/trimmingwindow.h"

namespace pictra::print {

void registerWindows()
{
    Navigator &nav = Navigator::instance();
    nav.registerWindow(Role::PrintBySize, [](const OpenArgs &args) { return new PrintWindow(args); });
    nav.registerWindow(Role::FreeSizeEntry, [](const OpenArgs &args) { return new FreeSizeWindow(args); });
    nav.registerWindow(Role::Trimming, [](const OpenArgs &args) { return new TrimmingWindow(args); });
}

} // namespace pictra::print
