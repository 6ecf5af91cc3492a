#include "cli/cli.h"
#include "cli/background.h"
#include "cli/check.h"
#include "cli/cut.h"
#include "cli/detect.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include "app/layout.h"
#include "app/paths.h"
#include "app/session.h"
#include "app/settings.h"
#include "imaging/files.h"
#include "print/storesheet.h"

#include <cstdio>

#include <sys/stat.h>

namespace pictra::cli {

namespace {

int helpCommand(const QStringList &args, QTextStream &err);

struct Mode
{
    const char *option; // the argument that selects the mode
    int (*command)(const QStringList &args, QTextStream &err);
    const char *usage; // its line of the usage, after "pictralite "
};

// Add a mode here: its option, its command and its usage line.
constexpr Mode kModes[] = {
    {"--store-sheet", storeSheetCommand,
     "--store-sheet L|2L --dpi 300|350 --copies A=2,E=4 [--title TITLE] --out FILE.jpg"},
    {"--detect", detectCommand, "--detect PHOTO"},
    {"--check", checkCommand, "--check PHOTO [--document general|passport]"},
    {"--cut", cutCommand, "--cut PHOTO [--document general|passport] --out DIR"},
    {"--background", backgroundCommand, kBackgroundUsage},
    {"--help", helpCommand, "--help"},
};

const Mode *modeOf(const QStringList &args)
{
    for (const QString &arg : args) {
        for (const Mode &mode : kModes) {
            const QLatin1String option(mode.option);
            if (arg == option || arg.startsWith(option + u'='))
                return &mode;
        }
    }
    return nullptr;
}

// A title names a file inside the size-image folder: no folder part, no control
// character, not "." or "..".
bool plainTitle(const QString &title)
{
    return usableTitle(title) && title_of(title) == title;
}

// Why the sheet may not be written to out, or an empty text: only to a new name or over a
// plain file, and through a link only to a plain file in the link's own folder.
QString outProblem(const QString &out)
{
    const QFileInfo info(out);
    const QString target = info.isSymLink() ? info.canonicalFilePath() : info.absoluteFilePath();
    if (target.isEmpty())
        return QStringLiteral("--out は行き先のないリンクです: %1").arg(out);
    struct stat entry;
    if (::lstat(QFile::encodeName(target).constData(), &entry) == 0 && !S_ISREG(entry.st_mode))
        return QStringLiteral("--out は普通のファイルではありません: %1").arg(out);
    if (info.isSymLink() && QFileInfo(target).absolutePath() != QFileInfo(info.absolutePath()).canonicalFilePath())
        return QStringLiteral("--out はフォルダの外を指すリンクです: %1 → %2").arg(out, target);
    return {};
}

int helpCommand(const QStringList &args, QTextStream &err)
{
    if (args.size() != 1) {
        err << usageText();
        return kBadUsage;
    }
    QTextStream out(stdout);
    out << usageText();
    return kOk;
}

} // namespace

QString usageText()
{
    QString text = QStringLiteral("usage: pictralite [PHOTO]\n");
    for (const Mode &mode : kModes)
        text += QStringLiteral("       pictralite ") + QLatin1String(mode.usage) + u'\n';
    return text;
}

std::optional<int> run(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const Mode *mode = modeOf(args);
    if (!mode)
        return std::nullopt;
    // No window: drawing needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("pictralite"));
    layout::installFontSubstitutes();
    imaging::configureImageLimits();
    QTextStream err(stderr);
    const int status = mode->command(args, err);
    err.flush();
    return status;
}

int storeSheetCommand(const QStringList &args, QTextStream &err)
{
    const auto usage = [&](const QString &problem) {
        err << "pictralite: " << problem << '\n'
            << "usage: pictralite --store-sheet L|2L --dpi 300|350 --copies A=2,E=4 [--title TITLE] --out FILE.jpg\n";
        return kBadUsage;
    };
    const auto failed = [&](const QString &problem) {
        err << "pictralite: " << problem << '\n';
        return kFailed;
    };

    QCommandLineParser parser;
    const QCommandLineOption paperOption(QStringLiteral("store-sheet"), QString(), QStringLiteral("paper"));
    const QCommandLineOption dpiOption(QStringLiteral("dpi"), QString(), QStringLiteral("dpi"), QStringLiteral("300"));
    const QCommandLineOption copiesOption(QStringLiteral("copies"), QString(), QStringLiteral("copies"));
    const QCommandLineOption titleOption(QStringLiteral("title"), QString(), QStringLiteral("title"));
    const QCommandLineOption outOption(QStringLiteral("out"), QString(), QStringLiteral("file"));
    parser.addOptions({paperOption, dpiOption, copiesOption, titleOption, outOption});
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    if (!parser.parse(QStringList{QStringLiteral("pictralite")} + args))
        return usage(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("余分な引数があります: ") + parser.positionalArguments().join(u' '));
    for (const QCommandLineOption *o : {&paperOption, &dpiOption, &copiesOption, &titleOption, &outOption}) {
        if (parser.values(*o).size() > 1)
            return usage(QStringLiteral("--%1 が二度指定されています").arg(o->names().first()));
    }

    const print::StorePaper *paper = print::storePaper(parser.value(paperOption));
    if (!paper)
        return usage(QStringLiteral("用紙は L か 2L です: \"%1\"").arg(parser.value(paperOption)));
    bool dpiOk = false;
    const int dpi = parser.value(dpiOption).toInt(&dpiOk);
    if (!dpiOk || std::find(print::kStoreDpis.begin(), print::kStoreDpis.end(), dpi) == print::kStoreDpis.end())
        return usage(QStringLiteral("解像度は 300 か 350 です: \"%1\"").arg(parser.value(dpiOption)));
    if (!parser.isSet(copiesOption))
        return usage(QStringLiteral("--copies がありません"));
    QString copiesError;
    const auto copies = print::parseCopies(parser.value(copiesOption), &copiesError);
    if (!copies)
        return usage(copiesError);
    const QString out = parser.value(outOption);
    if (out.isEmpty())
        return usage(QStringLiteral("--out がありません"));
    if (const QString problem = outProblem(out); !problem.isEmpty())
        return usage(problem);

    const QString title = parser.isSet(titleOption) ? parser.value(titleOption) : PhotoSession::read().title;
    if (!parser.isSet(titleOption) && (title.isEmpty() || title == kNotSet))
        return usage(QStringLiteral("写真が設定されていません（--title で指定してください）"));
    if (!plainTitle(title))
        return usage(QStringLiteral("写真の名前はファイル名だけです（制御文字は使えません）: \"%1\"").arg(title));

    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if ((*copies)[i] <= 0)
            continue;
        const QString path = size_image_path(kSizes[i].code, title);
        auto image = imaging::loadImage(path);
        if (!image)
            return failed(QStringLiteral("サイズ画像を読み込めません: %1 (%2)").arg(path, image.failure().reason));
        images[i] = std::move(image).value();
    }
    auto written = print::exportStoreSheet(*paper, dpi, *copies, images, out);
    if (!written)
        return failed(QStringLiteral("%1 を書き出せません: %2").arg(out, written.failure().reason));
    return kOk;
}

} // namespace pictra::cli
