#include "print/print.h"

#include "app/navigator.h"
#include "print/freesizewindow.h"
#include "print/printwindow.h"
#include "print/trimmingwindow.h"

namespace pictra::print {

void registerWindows()
{
    Navigator &nav = Navigator::instance();
    nav.registerWindow(Role::PrintBySize, [] { return new PrintWindow; });
    nav.registerWindow(Role::FreeSizeEntry, [] { return new FreeSizeWindow; });
    nav.registerWindow(Role::Trimming, [] { return new TrimmingWindow; });
}

} // namespace pictra::print
