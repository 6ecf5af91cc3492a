#include "cli/detect.h"

#include "face/landmarks.h"
#include "imaging/files.h"

#include <QTextStream>

namespace pictra::cli {

int detectCommand(const QString &photoPath, QTextStream &out, QTextStream &err)
{
    auto photo = imaging::loadImage(photoPath);
    if (!photo) {
        err << photoPath << ": " << photo.failure().reason << '\n';
        return kDetectUnreadable;
    }
    QString error;
    const auto detector = face::Detector::load(face::Detector::modelPath(), &error);
    if (!detector) {
        err << error << '\n';
        return kDetectNoModel;
    }
    const auto marks = detector->detect(*photo);
    if (!marks) {
        err << photoPath << ": no face found\n";
        return kDetectNoFace;
    }
    out << "{\"head\": " << marks->head << ", \"hana\": " << marks->hana << ", \"ago\": " << marks->ago << "}\n";
    return kDetectFound;
}

} // namespace pictra::cli
