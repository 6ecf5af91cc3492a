#include "cli/facephoto.h"
#include "cli/messages.h"

#include "facemask/facemask.h"
#include "imaging/files.h"

#include <QCommandLineParser>
#include <QLoggingCategory>
#include <QTextStream>

namespace pictra::cli {

std::optional<PhotoOptions> parsePhotoOptions(const QStringList &args, const QString &mode, bool withOut,
                                              QTextStream &err, int *status)
{
    const auto usage = [&](const QString &problem) {
        err << "pictralite: " << problem << '\n'
            << text("使い方: ", "usage: ") << "pictralite --" << mode << " PHOTO [--document general|passport]"
            << (withOut ? " --out DIR" : "") << '\n';
        *status = kPhotoBadUsage;
        return std::nullopt;
    };
    QCommandLineParser parser;
    const QCommandLineOption photoOption(mode, QString(), QStringLiteral("photo"));
    const QCommandLineOption documentOption(QStringLiteral("document"), QString(), QStringLiteral("document"));
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("dir"));
    parser.addOptions({photoOption, documentOption});
    if (withOut)
        parser.addOption(outOption);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(QStringList{QStringLiteral("pictralite")} + args))
        return usage(parserProblem(parser));
    if (!parser.positionalArguments().isEmpty())
        return usage(text("余分な引数があります: ", "arguments left over: ") + parser.positionalArguments().join(u' '));
    for (const QCommandLineOption *o : {&photoOption, &documentOption, &outOption}) {
        if ((o != &outOption || withOut) && parser.values(*o).size() > 1)
            return usage(text("--%1 が二度指定されています", "--%1 is given twice").arg(o->names().first()));
    }
    PhotoOptions options;
    options.photo = parser.value(photoOption);
    if (options.photo.isEmpty())
        return usage(text("写真がありません", "no photo given"));
    if (parser.isSet(documentOption)) {
        const auto document = documentOfKey(parser.value(documentOption));
        if (!document)
            return usage(text("書類は general か passport です: \"%1\"", "the document is general or passport: \"%1\"")
                             .arg(parser.value(documentOption)));
        options.document = *document;
    }
    if (withOut) {
        options.out = parser.value(outOption);
        if (options.out.isEmpty())
            return usage(text("--out がありません", "--out is missing"));
    }
    return options;
}

std::optional<FacePhoto> facePhoto(const QString &path, QTextStream &err, int *status)
{
    // The decoders' notes on harmless oddities (colour profiles) would muddle the one
    // line of a failure.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));
    imaging::FileControl file;
    auto loaded = file.load(path);
    if (!loaded) {
        err << path << ": " << reasonText(loaded.failure().reason) << '\n';
        *status = kPhotoBadUsage;
        return std::nullopt;
    }
    QString error;
    const auto detector = face::Detector::load(face::Detector::modelPath(), &error);
    if (!detector) {
        err << error << '\n';
        *status = kPhotoNoModel;
        return std::nullopt;
    }
    FacePhoto found;
    found.photo = std::move(loaded).value();
    const std::vector<face::FaceMarks> faces = facemask::findFaces(*detector, found.photo);
    const std::optional<face::FaceMarks> marks =
        faces.empty() ? std::nullopt : std::optional<face::FaceMarks>(faces.front());
    // As "自動で設定", which refuses a chin at or above the head top.
    if (!marks || marks->ago <= marks->head) {
        err << path << ": " << text("顔が見つかりません", "no face found") << '\n';
        *status = kPhotoNoFace;
        return std::nullopt;
    }
    found.face = *marks;
    found.marks = HeadMarks{double(marks->head), double(marks->hana), double(marks->ago)};
    return found;
}

} // namespace pictra::cli
