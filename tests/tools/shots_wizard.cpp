#include "shots.h"

namespace pictra::shots {

void shootWizard(const Sample &, const QString &)
{
}

} // namespace pictra::shots
