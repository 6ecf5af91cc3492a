#pragma once

#include <QString>

namespace pictra::wizard {

// Registers this folder's windows with the navigator.
void registerWindows();

// Opens the wizard at its load step and loads the photo at path as if "読込み" had chosen
// it (a file manager's "Open with"); the stored working image is not shown first. False
// when the wizard could not be opened.
bool openWithPhoto(const QString &path);

} // namespace pictra::wizard
