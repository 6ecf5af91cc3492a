#pragma once

#include "app/headsize.h"
#include "face/landmarks.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

class QTextStream;

namespace pictra::cli {

// Exit statuses of --check and --cut.
inline constexpr int kPhotoDone = 0;
inline constexpr int kPhotoFailed = 1; // the size images could not be written
inline constexpr int kPhotoBadUsage = 2; // the photo cannot be read, or an option is wrong
inline constexpr int kPhotoNoFace = 3;
inline constexpr int kPhotoNoModel = 4; // the face model is missing or unreadable
inline constexpr int kPhotoCheckFailed = 5; // a check fails

// A photo loaded as the wizard's load step loads it, and its face as the wizard's
// automatic marks find it.
struct FacePhoto
{
    QImage photo;
    face::FaceMarks face;
    HeadMarks marks; // the three marks as "自動で設定" stores them
};

// The options both modes take: mode PHOTO [--document general|passport] [--out DIR].
struct PhotoOptions
{
    QString photo;
    Document document = Document::General;
    QString out; // only when withOut
};
// The options of args (the arguments after the program name), or the status after the
// usage on err.
std::optional<PhotoOptions> parsePhotoOptions(const QStringList &args, const QString &mode, bool withOut,
                                              QTextStream &err, int *status);

// Loads the photo and finds its face; the exit status (after the reason on err) when
// either fails.
std::optional<FacePhoto> facePhoto(const QString &path, QTextStream &err, int *status);

} // namespace pictra::cli
