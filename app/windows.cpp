#include "app/windows.h"

#include "app/helpwindow.h"
#include "app/mainwindow.h"
#include "app/namewindow.h"
#include "app/navigator.h"
#include "app/progresswindow.h"
#include "app/waitnotice.h"

namespace pictra {

void registerAppWindows()
{
    auto &nav = Navigator::instance();
    nav.registerWindow(Role::Main, [](const OpenArgs &args) { return new MainWindow(args); });
    nav.registerWindow(Role::Help, [] { return new HelpWindow; });
    nav.registerWindow(Role::NameEntry, [](const OpenArgs &args) { return new NameWindow(args); });
    nav.registerWindow(Role::Wait, [] { return new WaitNotice; });
    nav.registerWindow(Role::Progress, [] { return new ProgressWindow; });
}

} // namespace pictra
