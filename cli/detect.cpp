#include "cli/detect.h"
#include "cli/messages.h"

#include "face/landmarks.h"
#include "facemask/facemask.h"
#include "imaging/files.h"

#include <QLoggingCategory>
#include <QTextStream>

#include <cmath>

namespace pictra::cli {

int detectCommand(const QStringList &args, QTextStream &err)
{
    if (args.size() != 2 || args.first() != QLatin1String("--detect")) {
        err << text("使い方: ", "usage: ") << "pictralite --detect PHOTO\n";
        return kDetectUnreadable;
    }
    // The decoders' notes on harmless oddities (colour profiles) would muddle the one
    // line of a failure.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));
    QTextStream out(stdout);
    return detectPhoto(args.at(1), out, err);
}

int detectPhoto(const QString &photoPath, QTextStream &out, QTextStream &err)
{
    auto photo = imaging::loadImage(photoPath);
    if (!photo) {
        err << photoPath << ": " << reasonText(photo.failure().reason) << '\n';
        return kDetectUnreadable;
    }
    QString error;
    const auto detector = face::Detector::load(face::Detector::modelPath(), &error);
    if (!detector) {
        err << error << '\n';
        return kDetectNoModel;
    }
    const std::vector<face::FaceMarks> faces = facemask::findFaces(*detector, *photo);
    const std::optional<face::FaceMarks> marks =
        faces.empty() ? std::nullopt : std::optional<face::FaceMarks>(faces.front());
    if (!marks) {
        err << photoPath << ": " << text("顔が見つかりません", "no face found") << '\n';
        return kDetectNoFace;
    }
    // The tilt to one decimal, as the angle box shows degrees: positive when the face is
    // turned clockwise.
    const double tilt = std::round(marks->eyeTilt * 10) / 10;
    const QRect box = marks->box.toAlignedRect();
    out << "{\"head\": " << marks->head << ", \"hana\": " << marks->hana << ", \"ago\": " << marks->ago
        << ", \"faces\": " << marks->faces << ", \"tilt\": " << QString::number(tilt == 0 ? 0.0 : tilt, 'f', 1)
        << ", \"headFrom\": \"" << face::headFromName(marks->headFrom) << "\", \"box\": [" << box.x() << ", " << box.y()
        << ", " << box.width() << ", " << box.height() << "]}\n";
    return kDetectFound;
}

} // namespace pictra::cli
