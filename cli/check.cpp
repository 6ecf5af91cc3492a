#include "cli/check.h"

#include "app/checks.h"
#include "cli/facephoto.h"

#include <QTextStream>

#include <cstdio>

namespace pictra::cli {

int checkCommand(const QStringList &args, QTextStream &err)
{
    int status = kPhotoDone;
    const auto options = parsePhotoOptions(args, QStringLiteral("check"), false, err, &status);
    if (!options)
        return status;
    const auto found = facePhoto(options->photo, err, &status);
    if (!found)
        return status;
    const std::vector<Check> checks =
        runChecks(found->photo, found->marks, FacePoints(found->face.points), options->document);
    QTextStream out(stdout);
    out << checksJson(checks) << '\n';
    return worstVerdict(checks) == Verdict::Fail ? kPhotoCheckFailed : kPhotoDone;
}

} // namespace pictra::cli
