#pragma once

namespace pictra::print {

// Registers this folder's windows with the navigator.
void registerWindows();

} // namespace pictra::print
