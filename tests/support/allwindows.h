#pragma once

#include "app/windows.h"
#include "colour/colour.h"
#include "print/print.h"
#include "wizard/wizard.h"

namespace pictra::test {

// Every window of the program, as main() registers them; for tests that link every library.
inline void registerAllWindows()
{
    registerAppWindows();
    wizard::registerWindows();
    colour::registerWindows();
    print::registerWindows();
}

} // namespace pictra::test
