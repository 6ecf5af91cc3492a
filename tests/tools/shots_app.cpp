#include "shots.h"

namespace pictra::shots {

void shootApp(const Sample &, const QString &)
{
}

} // namespace pictra::shots
