#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace pictra::imaging {

// Small pictures of the files we write, kept in the user's shared thumbnail cache
// ($XDG_CACHE_HOME/thumbnails, else ~/.cache/thumbnails) as the freedesktop.org
// thumbnail standard lays it out: one folder per size ("large" 256, "x-large" 512,
// "xx-large" 1024 pixels on the longest side), each thumbnail a PNG named by the MD5 of
// the file's URI and carrying the URI, modification time and size of the file it shows.
// Only for showing: nothing saved, cut or printed comes from a thumbnail.

// The cache folder, without a trailing slash.
QString thumbnailFolder();
// file:///... of path made absolute, percent-encoded.
QByteArray thumbnailUri(const QString &path);
// Where the thumbnail of path in the folder for longestSide (256, 512 or 1024) is.
QString thumbnailPath(const QString &path, int longestSide);

// Writes thumbnails of image, the picture just written to path, in the x-large and
// xx-large folders (a smaller image goes once, at its own size). Stamped with path's
// modification time and size as they are now, so call it after the file is in place.
// False when any could not be written. A thumbnail not written anew is removed, so that
// none older stands for the new file, and a failed write leaves no damaged one behind.
bool storeThumbnail(const QString &path, const QImage &image);

// A thumbnail of path whose width and height both reach atLeast, from the smallest folder
// that has one, when it still describes the file (same URI, modification time and size).
// A damaged, oversized or stale thumbnail counts as none. RGB32.
std::optional<QImage> loadThumbnail(const QString &path, QSize atLeast);
// The thumbnail loadThumbnail(path, size) finds, as the display shows it at size (aspect
// not kept): reduced by area as its rows are read, without the whole picture. RGB32.
std::optional<QImage> loadThumbnailForShowing(const QString &path, QSize size);

} // namespace pictra::imaging
