#include "print/print.h"

#include "app/navigator.h"

namespace pictra::print {

void registerWindows()
{
}

} // namespace pictra::print
