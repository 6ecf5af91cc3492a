#pragma once

namespace pictra::colour {

// Registers this folder's windows with the navigator.
void registerWindows();

} // namespace pictra::colour
