#include "cli/commandline.h"

#include "cli/detect.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTextStream>

#include <cstdio>
#include <cstring>

namespace pictra::cli {

std::optional<int> run(int argc, char *argv[])
{
    if (argc < 2 || std::strcmp(argv[1], "--detect") != 0)
        return std::nullopt;
    QTextStream out(stdout), err(stderr);
    if (argc != 3) {
        err << "usage: pictralite --detect PHOTO\n";
        return kDetectUnreadable;
    }
    // No display: the photo is read and searched in memory. The decoders' warnings about
    // harmless oddities (colour profiles) would muddle the one line of a failure.
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio=false"));
    return detectCommand(QString::fromLocal8Bit(argv[2]), out, err);
}

} // namespace pictra::cli
