#include "shots.h"

namespace pictra::shots {

void shootPrint(const Sample &, const QString &)
{
}

} // namespace pictra::shots
