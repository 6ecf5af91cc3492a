#pragma once

#include <QIcon>

namespace pictra {

// The application's icon (a portrait in an identity-photo frame) in every built-in size.
QIcon applicationIcon();

} // namespace pictra
