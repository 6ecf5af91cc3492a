#include "cli/cli.h"
#include "cli/background.h"
#include "cli/check.h"
#include "cli/cut.h"
#include "cli/detect.h"
#include "cli/messages.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>

#include "app/layout.h"
#include "app/paths.h"
#include "app/session.h"
#include "app/settings.h"
#include "app/startup.h"
#include "imaging/files.h"
#include "print/storesheet.h"

#include <algorithm>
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
    const char *ja; // what it does, for the usage
    const char *en;
};

// Add a mode here: its option, its command, its usage line and what it does.
constexpr Mode kModes[] = {
    {"--detect", detectCommand, "--detect PHOTO", "顔を探し、頭のてっぺん・鼻・アゴの位置を書き出す",
     "find the face and write its head top, nose and chin"},
    {"--store-sheet", storeSheetCommand,
     "--store-sheet L|2L --dpi 300|350 --copies A=2,E=4 [--title TITLE] --out FILE.jpg",
     "コンビニ印刷用のシートを書き出す", "write a sheet for the photo printers of convenience stores"},
    {"--background", backgroundCommand, kBackgroundUsage, "背景を塗り替えた写真を書き出す",
     "write the photo with its background replaced"},
    {"--check", checkCommand, "--check PHOTO [--document general|passport]", "写真が書類の決まりに合うかを調べる",
     "check the photo against the document's rules"},
    {"--cut", cutCommand, "--cut PHOTO [--document general|passport] --out DIR",
     "五つのサイズを切り出して DIR に書き出す", "cut the five sizes and write them into DIR"},
    {"--help", helpCommand, "--help", "この説明を表示する", "show this text"},
};

// Qt's own options, which QApplication takes off the command line itself: those that
// take the next argument as their value, and those that do not.
constexpr const char *kQtOptionsWithValue[] = {
    "platform",        "platformpluginpath",
    "platformtheme",   "plugin",
    "qwindowgeometry", "qwindowicon",
    "qwindowtitle",    "display",
    "session",         "style",
    "stylesheet",      "name",
    "title",           "geometry",
};
constexpr const char *kQtOptionsAlone[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

// args without the Qt options among them.
QStringList withoutQtOptions(const QStringList &args)
{
    QStringList left;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--")) {
            left << args.mid(i);
            break;
        }
        QString name = arg;
        while (name.startsWith(u'-'))
            name.remove(0, 1);
        const bool dashed = arg.startsWith(u'-') && !name.isEmpty();
        const auto is = [&](const char *option) { return name == QLatin1String(option); };
        if (dashed && std::any_of(std::begin(kQtOptionsWithValue), std::end(kQtOptionsWithValue), is)) {
            ++i;
            continue;
        }
        const QString beforeEquals = name.section(u'=', 0, 0);
        if (dashed && name.contains(u'=')
            && std::any_of(std::begin(kQtOptionsWithValue), std::end(kQtOptionsWithValue),
                           [&](const char *option) { return beforeEquals == QLatin1String(option); }))
            continue;
        if (dashed && std::any_of(std::begin(kQtOptionsAlone), std::end(kQtOptionsAlone), is))
            continue;
        left << arg;
    }
    return left;
}

bool asksForHelp(const QStringList &args)
{
    for (const QString &arg : args) {
        if (arg == QLatin1String("--"))
            return false;
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h"))
            return true;
    }
    return false;
}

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
        return text("--out は行き先のないリンクです: %1", "--out is a link to nowhere: %1").arg(out);
    struct stat entry;
    if (::lstat(QFile::encodeName(target).constData(), &entry) == 0 && !S_ISREG(entry.st_mode))
        return text("--out は普通のファイルではありません: %1", "--out is not a plain file: %1").arg(out);
    if (info.isSymLink() && QFileInfo(target).absolutePath() != QFileInfo(info.absolutePath()).canonicalFilePath())
        return text("--out はフォルダの外を指すリンクです: %1 → %2", "--out is a link out of its folder: %1 → %2")
            .arg(out, target);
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
    const bool japanese = japaneseMessages();
    const auto line = [japanese](const char *usage, const char *ja, const char *en) -> QString {
        return QStringLiteral("  pictralite ") + QString::fromUtf8(usage) + QStringLiteral("  — ")
               + QString::fromUtf8(japanese ? ja : en) + u'\n';
    };
    QString text = cli::text("使い方:\n", "usage:\n");
    text += line("[PHOTO]", "メイン画面を開く。PHOTO があれば、それを読み込んだ設定画面を開く",
                 "open the main window, or the set-up window with PHOTO loaded");
    for (const Mode &mode : kModes) {
        // A mode's own usage may carry the program's name already.
        const char *usage = mode.usage;
        if (qstrncmp(usage, "pictralite ", 11) == 0)
            usage += 11;
        text += line(usage, mode.ja, mode.en);
    }
    return text;
}

std::optional<int> run(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Help and wrong options are answered before any application exists: they need no
    // display.
    if (asksForHelp(args)) {
        QTextStream out(stdout);
        out << usageText();
        return kOk;
    }
    const Mode *mode = modeOf(args);
    if (!mode) {
        const QStringList start = withoutQtOptions(args);
        if (parseStartArguments(QStringList{QStringLiteral("pictralite")} + start).understood)
            return std::nullopt;
        QTextStream err(stderr);
        const auto option = std::find_if(start.begin(), start.end(), [](const QString &a) {
            return a.startsWith(u'-') && a != QLatin1String("--");
        });
        if (option != start.end())
            err << "pictralite: " << text("知らないオプションです: ", "unknown option: ") << *option << '\n';
        else
            err << "pictralite: " << text("写真は一つだけ指定できます", "give one photo at most") << '\n';
        err << usageText();
        return kBadUsage;
    }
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
            << text("使い方: ", "usage: ")
            << "pictralite --store-sheet L|2L --dpi 300|350 --copies A=2,E=4 [--title TITLE] --out FILE.jpg\n";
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
        return usage(parserProblem(parser));
    if (!parser.positionalArguments().isEmpty())
        return usage(text("余分な引数があります: ", "arguments left over: ") + parser.positionalArguments().join(u' '));
    for (const QCommandLineOption *o : {&paperOption, &dpiOption, &copiesOption, &titleOption, &outOption}) {
        if (parser.values(*o).size() > 1)
            return usage(text("--%1 が二度指定されています", "--%1 is given twice").arg(o->names().first()));
    }

    const print::StorePaper *paper = print::storePaper(parser.value(paperOption));
    if (!paper)
        return usage(
            text("用紙は L か 2L です: \"%1\"", "the paper is L or 2L: \"%1\"").arg(parser.value(paperOption)));
    bool dpiOk = false;
    const int dpi = parser.value(dpiOption).toInt(&dpiOk);
    if (!dpiOk || std::find(print::kStoreDpis.begin(), print::kStoreDpis.end(), dpi) == print::kStoreDpis.end())
        return usage(text("解像度は 300 か 350 です: \"%1\"", "the resolution is 300 or 350: \"%1\"")
                         .arg(parser.value(dpiOption)));
    if (!parser.isSet(copiesOption))
        return usage(text("--copies がありません", "--copies is missing"));
    QString copiesError;
    const auto copies = print::parseCopies(parser.value(copiesOption), &copiesError);
    if (!copies)
        return usage(reasonText(copiesError));
    const QString out = parser.value(outOption);
    if (out.isEmpty())
        return usage(text("--out がありません", "--out is missing"));
    if (const QString problem = outProblem(out); !problem.isEmpty())
        return usage(problem);

    const QString title = parser.isSet(titleOption) ? parser.value(titleOption) : PhotoSession::read().title;
    if (!parser.isSet(titleOption) && (title.isEmpty() || title == kNotSet))
        return usage(text("写真が設定されていません（--title で指定してください）",
                          "no photo is set up (name one with --title)"));
    if (!plainTitle(title))
        return usage(text("写真の名前はファイル名だけです（制御文字は使えません）: \"%1\"",
                          "the photo's name is a file name alone, without control characters: \"%1\"")
                         .arg(title));

    std::array<QImage, 5> images;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if ((*copies)[i] <= 0)
            continue;
        const QString path = size_image_path(kSizes[i].code, title);
        auto image = imaging::loadImage(path);
        if (!image)
            return failed(text("サイズ画像を読み込めません: %1 (%2)", "cannot read the size image: %1 (%2)")
                              .arg(path, reasonText(image.failure().reason)));
        images[i] = std::move(image).value();
    }
    auto written = print::exportStoreSheet(*paper, dpi, *copies, images, out);
    if (!written)
        return failed(
            text("%1 を書き出せません: %2", "cannot write %1: %2").arg(out, reasonText(written.failure().reason)));
    return kOk;
}

} // namespace pictra::cli
