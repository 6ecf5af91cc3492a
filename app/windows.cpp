#include "app/windows.h"

#include "app/form1.h"
#include "app/form2.h"
#include "app/form4.h"
#include "app/form6.h"
#include "app/navigator.h"
#include "app/readfrm6.h"

namespace pictra {

void registerAppWindows()
{
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Main, [] { return new Form1; });
    nav.registerWindow(Role::Help, [] { return new Form4; });
    nav.registerWindow(Role::NameEntry, [] { return new readfrm6; });
    nav.registerWindow(Role::Wait, [] { return new Form2; });
    nav.registerWindow(Role::Progress, [] { return new Form6; });
}

} // namespace pictra
