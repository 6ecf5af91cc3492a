#include "shots.h"

namespace pictra::shots {

void shootColour(const Sample &, const QString &)
{
}

} // namespace pictra::shots
