#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

namespace pictra::cli {

inline constexpr int kDetectFound = 0;
inline constexpr int kDetectUnreadable = 2; // the photo cannot be read, or no photo named
inline constexpr int kDetectNoFace = 3;
inline constexpr int kDetectNoModel = 4; // the face model is missing or unreadable

// --detect PHOTO: writes {"head": Y, "hana": X, "ago": Y} of the photo's largest face
// to stdout, in pixels of the photo as the wizard shows it (turned upright); the reason
// to err when it fails. args are the arguments after the program name.
int detectCommand(const QStringList &args, QTextStream &err);
// The same for one photo, writing to out.
int detectPhoto(const QString &photoPath, QTextStream &out, QTextStream &err);

} // namespace pictra::cli
