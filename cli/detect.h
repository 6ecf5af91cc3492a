#pragma once

#include <QString>
#include <QStringList>

class QTextStream;

namespace pictra::cli {

inline constexpr int kDetectFound = 0;
inline constexpr int kDetectUnreadable = 2; // the photo cannot be read, or no photo named
inline constexpr int kDetectNoFace = 3;
inline constexpr int kDetectNoModel = 4; // the face model is missing or unreadable

// --detect PHOTO: writes {"head": Y, "hana": X, "ago": Y, "faces": N, "tilt": DEGREES,
// "headFrom": "outline" | "edge" | "estimate", "box": [X, Y, WIDTH, HEIGHT]} of the
// photo's default face (the largest, then the most central) to stdout, in pixels of the
// photo as the wizard shows it (turned upright); faces counts every face found, tilt is
// the face's eye line in degrees with the angle box's sign (positive turned clockwise).
// The reason goes to err when it fails. args are the arguments after the program name.
int detectCommand(const QStringList &args, QTextStream &err);
// The same for one photo, writing to out.
int detectPhoto(const QString &photoPath, QTextStream &out, QTextStream &err);

} // namespace pictra::cli
