#pragma once

#include "imaging/sizes.h"

#include <QChar>
#include <QString>
#include <QStringList>

#include <optional>

namespace pictra {

// The five sizes, indexed by display index: 0 is A ... 4 is E (the order the trimming
// writes them and the print window loads them).
using SizeInfo = imaging::SizeFacts;
inline constexpr const auto &kSizes = imaging::kSizeTable;
inline constexpr std::array<QChar, 5> kSizeCodes = [] {
    std::array<QChar, 5> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = kSizes[i].code;
    return out;
}();

// The home folder of the user running the program, from the user database; nullopt when
// the database has none for them.
std::optional<QByteArray> userDatabaseHome();
// Where HOME is unset or empty, sets it to the user database's home folder (lookup), so
// that the photo folders and the settings never land at the file system's root. False,
// with why, when neither gives a home folder: the program must not start.
bool ensureHomeFolder(QString *why, std::optional<QByteArray> (*lookup)() = userDatabaseHome);

// Size-image folder: "c:\photo" on Windows, $HOME/photo elsewhere.
QString photoFolder();
// Working folder: "c:\photo2" on Windows, $HOME/photo2 elsewhere.
QString workingFolder();
// Creates the size-image and working folders where no entry of their name exists (a
// file or a dangling link is left alone); the folders that could not be made.
QStringList makePhotoFolders();

// Whether a stored title or name can be part of a file path: not empty, not "." or "..",
// without a path separator ("/", and "\" and ":" on Windows), a NUL or another control
// character. Paths are built from usable titles only; any other counts as not set.
bool usableTitle(const QString &title);

// working_image_path(title): working folder + separator + title ("c:\photo2\img001.jpg");
// an unusable title is taken as "ERR", so the path stays inside the folder.
QString working_image_path(const QString &title);
// size_image_path(code, title): size-image folder + separator + code + title ("c:\photo\Aimg001.jpg");
// an unusable title is taken as "ERR".
QString size_image_path(QChar code, const QString &title);
// Why a photo of this title cannot be set up, as the message the wizard shows before
// anything is loaded or written; empty when it can. A title must be usable (a newline
// or another control character would make it "ERR", shared by every such photo), and
// the longest file made from it, a size image's code letter and title, must be a name
// the size-image folder's file system takes (255 bytes on most).
QString photoTitleProblem(const QString &title);

// title_of(path): the text after the last path separator ("\" and "/" on Windows, "/"
// elsewhere); the whole path when it has none.
QString title_of(const QString &path);

// Removes what killed writes left in the settings folder and the two photo folders (the
// file writer's own temporary names only); called once at start-up.
void removeLeftoverFiles();

} // namespace pictra
