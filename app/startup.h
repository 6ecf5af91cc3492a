#pragma once

#include <QFont>
#include <QLibraryInfo>
#include <QString>
#include <QStringList>

#include <optional>

namespace pictra {

// The desktop side of start-up: the desktop entry's name, the window icon every window
// carries, and Qt's own Japanese texts for the system dialogs.
void setUpDesktop();

// Loads Qt's Japanese texts (qtbase_ja) from folder, whatever the locale. False, without
// a word, when they are missing there.
bool installQtTranslations(const QString &folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath));

// The font of the system dialogs (file, folder, printer dialogs and message boxes): a
// proportional Japanese face at the application font's size. The windows keep their
// design fonts.
QFont dialogFont();

// What the command line asks for at start-up (QApplication has taken its own options).
struct StartArguments
{
    bool understood = true;
    // A photo to open in the wizard (a file manager's "Open with"), made absolute.
    std::optional<QString> photo;
};
StartArguments parseStartArguments(const QStringList &arguments);

} // namespace pictra
