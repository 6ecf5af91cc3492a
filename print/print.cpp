#include "print/print.h"

#include "app/navigator.h"
#include "print/form3.h"
#include "print/form5.h"
#include "print/readfrm1.h"

namespace pictra::print {

void registerWindows()
{
    Navigator &nav = Navigator::instance();
    nav.registerWindow(Role::PrintBySize, [] { return new Form3; });
    nav.registerWindow(Role::FreeSizeEntry, [] { return new Form5; });
    nav.registerWindow(Role::Trimming, [] { return new readfrm1; });
}

} // namespace pictra::print
