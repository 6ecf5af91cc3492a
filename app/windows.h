#pragma once

namespace pictra {

// Registers the shell's windows with the navigator: main window, help window, name
// entry window, wait notice and progress window.
void registerAppWindows();

} // namespace pictra
