#pragma once

#include <QStringList>

class QTextStream;

namespace pictra::cli {

// --check PHOTO [--document general|passport]: one JSON object of the photo's checks on
// stdout (from its automatic marks), as the check panel shows them. 0 when no check
// fails, 5 when one does, 3 without a face, 4 without the face model, 2 for a photo that
// cannot be read or a wrong option.
int checkCommand(const QStringList &args, QTextStream &err);

} // namespace pictra::cli
