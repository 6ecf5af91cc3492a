#include "data/appicon.h"

#include <QPixmap>

namespace pictra {

QIcon applicationIcon()
{
    // A size whose picture is missing is left out, so a missing resource gives a null icon.
    QIcon icon;
    for (const int size : {16, 32, 48, 128, 256})
        icon.addPixmap(QPixmap(QStringLiteral(":/icons/pictralite-%1.png").arg(size)));
    return icon;
}

} // namespace pictra
