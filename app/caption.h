#pragma once

#include <QString>

class QWidget;

namespace pictra {

// Sets a window's caption. An empty caption stays empty on the title bar: Qt puts the
// application's name on a title bar whose caption is empty, so on X11 the window's
// title is written empty once more after Qt has written it.
void setCaption(QWidget *window, const QString &caption);

} // namespace pictra
