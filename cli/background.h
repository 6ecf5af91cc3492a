#pragma once

#include <QStringList>

class QTextStream;

namespace pictra::cli {

inline constexpr int kBackgroundDone = 0;
inline constexpr int kBackgroundFailed = 1; // the outline was refused or OUT not written
inline constexpr int kBackgroundBadInput = 2; // bad options, or the photo cannot be read
inline constexpr int kBackgroundNoFace = 3;
inline constexpr int kBackgroundNoModel = 4; // the face model is missing or unreadable

// The mode's line in the usage text.
inline constexpr char kBackgroundUsage[] =
    "pictralite --background white|blue|grey|#RRGGBB PHOTO --out OUT.jpg|OUT.png";

// --background white|blue|grey|#RRGGBB PHOTO --out OUT: writes PHOTO with everything
// behind its person replaced by the colour, as JPEG (.jpg, .jpeg) or PNG (.png) by OUT's
// extension; nothing is written unless the whole result is. args are the arguments after
// the program name.
int backgroundCommand(const QStringList &args, QTextStream &err);

} // namespace pictra::cli
