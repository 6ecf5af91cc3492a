#pragma once

#include <QStringList>

class QTextStream;

namespace pictra::cli {

// --cut PHOTO [--document general|passport] --out DIR: the five size images of the photo
// from its automatic marks, written into DIR as A<name> .. E<name> (name: the photo's file
// name) exactly as the wizard writes them. 0 when all are written, 1 when one cannot be,
// 3 without a face, 4 without the face model, 2 for a photo that cannot be read or a
// wrong option (DIR must exist).
int cutCommand(const QStringList &args, QTextStream &err);

} // namespace pictra::cli
