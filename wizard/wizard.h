#pragma once

namespace pictra::wizard {

// Registers this folder's windows with the navigator.
void registerWindows();

} // namespace pictra::wizard
