#include "cli/cut.h"
#include "cli/messages.h"

#include "app/paths.h"
#include "app/sizecuts.h"
#include "cli/facephoto.h"

#include <QDir>
#include <QFileInfo>
#include <QTextStream>

namespace pictra::cli {

int cutCommand(const QStringList &args, QTextStream &err)
{
    int status = kPhotoDone;
    const auto options = parsePhotoOptions(args, QStringLiteral("cut"), true, err, &status);
    if (!options)
        return status;
    if (!QFileInfo(options->out).isDir()) {
        err << "pictralite: " << options->out << ": " << text("フォルダがありません", "no such folder") << '\n';
        return kPhotoBadUsage;
    }
    const auto found = facePhoto(options->photo, err, &status);
    if (!found)
        return status;
    const QDir out(options->out);
    const QString title = title_of(options->photo);
    // As the readout says it: white fills what the crop takes beyond the photo.
    const std::array<HeadReadout, 5> readouts = headReadouts(found->marks, found->photo.size(), options->document);
    for (const HeadReadout &r : readouts) {
        for (const Overrun &o : r.overruns) {
            if (o.side == Side::Top || o.side == Side::Bottom) {
                const QString mm = QString::number(o.mm, 'f', 1);
                err << "pictralite: " << r.code << ": "
                    << (o.side == Side::Top
                            ? text("頭の上に写真の余地が足りません。%1 mm を白で埋めます",
                                   "the photo has too little room above the head; %1 mm filled with white")
                            : text("アゴの下に写真の余地が足りません。%1 mm を白で埋めます",
                                   "the photo has too little room below the chin; %1 mm filled with white"))
                           .arg(mm)
                    << '\n';
            }
        }
    }
    imaging::FileControl file;
    imaging::Failure why;
    const auto end = saveSizeImages(
        file, found->photo, found->marks, options->document, [&](QChar code) { return out.filePath(code + title); },
        &why);
    if (end != imaging::FileControl::CutsEnd::Saved) {
        err << "pictralite: " << text("サイズ画像を書き出せません: ", "the size images could not be written: ")
            << reasonText(why.reason) << '\n';
        return kPhotoFailed;
    }
    return kPhotoDone;
}

} // namespace pictra::cli
