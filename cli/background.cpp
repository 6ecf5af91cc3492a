#include "cli/background.h"
#include "cli/messages.h"

#include "face/landmarks.h"
#include "imaging/files.h"
#include "outline/outline.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

namespace pictra::cli {

namespace {

// What the user is told when the outline is refused.
QString refusalText(const imaging::Failure &failure)
{
    switch (outline::refusalOf(failure)) {
    case outline::Refusal::TooSmall:
        return text("写真か顔が小さすぎます", "the photo or its face is too small");
    case outline::Refusal::TooLarge:
        return text("写真が大きすぎます", "the photo is too large");
    case outline::Refusal::FaceAtEdge:
        return text("顔が写真の端に掛かっています", "the face touches the photo's edge");
    case outline::Refusal::NoSeparation:
        return text("人物と背景を分けられません", "the person cannot be told from the background");
    case outline::Refusal::OutOfMemory:
        return text("メモリが足りません", "not enough memory");
    case outline::Refusal::Stopped:
    case outline::Refusal::None:
        break;
    }
    return failure.reason;
}

} // namespace

int backgroundCommand(const QStringList &args, QTextStream &err)
{
    const auto usage = [&](const QString &problem) {
        err << "pictralite: " << problem << '\n' << text("使い方: ", "usage: ") << kBackgroundUsage << '\n';
        return kBackgroundBadInput;
    };
    QCommandLineParser parser;
    const QCommandLineOption colourOption(QStringLiteral("background"), QString(), QStringLiteral("colour"));
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("file"));
    parser.addOptions({colourOption, outOption});
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(QStringList{QStringLiteral("pictralite")} + args))
        return usage(parserProblem(parser));
    for (const QCommandLineOption *o : {&colourOption, &outOption}) {
        if (parser.values(*o).size() > 1)
            return usage(text("--%1 が二度指定されています", "--%1 given twice").arg(o->names().first()));
    }
    const auto colour = outline::colourOf(parser.value(colourOption));
    if (!colour)
        return usage(text("知らない色です: \"%1\"", "unknown colour \"%1\"").arg(parser.value(colourOption)));
    if (parser.positionalArguments().size() != 1)
        return usage(parser.positionalArguments().isEmpty() ? text("写真がありません", "no photo given")
                                                            : text("写真は一つだけです", "more than one photo given"));
    const QString photoPath = parser.positionalArguments().first();
    const QString out = parser.value(outOption);
    if (out.isEmpty())
        return usage(text("--out がありません", "no --out given"));
    const QString suffix = QFileInfo(out).suffix().toLower();
    if (suffix != QLatin1String("jpg") && suffix != QLatin1String("jpeg") && suffix != QLatin1String("png"))
        return usage(text("--out の名前は .jpg、.jpeg か .png で終わります: \"%1\"",
                          "--out must end in .jpg, .jpeg or .png: \"%1\"")
                         .arg(out));
    // The photo is only read: a result never takes its place.
    if (QFileInfo(out).exists() && QFileInfo(out).canonicalFilePath() == QFileInfo(photoPath).canonicalFilePath())
        return usage(text("--out が写真そのものです", "--out names the photo itself"));

    // The decoders' notes on harmless oddities (colour profiles) would muddle the one
    // line of a failure.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));
    auto photo = imaging::loadImage(photoPath);
    if (!photo) {
        err << "pictralite: " << photoPath << ": " << reasonText(photo.failure().reason) << '\n';
        return kBackgroundBadInput;
    }
    QString error;
    const auto detector = face::Detector::load(face::Detector::modelPath(), &error);
    if (!detector) {
        err << "pictralite: " << error << '\n';
        return kBackgroundNoModel;
    }
    const std::vector<face::FaceMarks> faces = detector->detectAll(*photo);
    const face::FaceMarks *marks = faces.empty() ? nullptr : &faces.front(); // the default face
    if (!marks) {
        err << "pictralite: " << photoPath << ": " << text("顔が見つかりません", "no face found") << '\n';
        return kBackgroundNoFace;
    }
    outline::Face seed;
    seed.points = marks->points;
    seed.headTop = marks->head;
    for (size_t i = 1; i < faces.size(); ++i) // the other people go with the background
        seed.others.push_back(faces[i].box);
    auto replaced = outline::replaceBackground(*photo, seed, *colour);
    if (!replaced) {
        err << "pictralite: " << photoPath << ": " << refusalText(replaced.failure()) << '\n';
        return kBackgroundFailed;
    }
    photo = imaging::fail(QString()); // the photo's memory back before the encode
    if (auto saved = imaging::saveImage(*replaced, out, 95); !saved) {
        err << "pictralite: " << out << ": " << reasonText(saved.failure().reason) << '\n';
        return kBackgroundFailed;
    }
    return kBackgroundDone;
}

} // namespace pictra::cli
