// pictralite --store-sheet: options, the size images it reads, its messages and status,
// and that nothing is written unless the whole sheet is.
#include "cli/cli.h"
#include "cli/messages.h"

#include "app/paths.h"
#include "app/settings.h"
#include "imaging/files.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <utility>

#include <sys/stat.h>

using namespace pictra;

namespace {

const QString kTitle = QStringLiteral("証明 写真.jpg");

// Size images of kTitle for the codes given, flat colours.
bool storeSizes(const QString &codes)
{
    if (!QDir().mkpath(photoFolder()))
        return false;
    for (const QChar code : codes) {
        QImage image(140, 180, QImage::Format_RGB32);
        image.fill(qRgb(90, 140, 200));
        if (!imaging::saveImage(image, size_image_path(code, kTitle), 90))
            return false;
    }
    return true;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private slots:
    // The messages checked in process are the Japanese ones.
    void initTestCase() { qputenv("LC_ALL", "ja_JP.UTF-8"); }
    void storeSheet_data();
    void storeSheet();
    void outputMustBeNewOrPlainFile_data();
    void outputMustBeNewOrPlainFile();
    void titleDefaultsToTheCurrentPhoto();
    void programRunsWithoutADisplay();
    void reasonsInTheLanguageOfTheMessages_data();
    void reasonsInTheLanguageOfTheMessages();
    void manualPageListsEveryMode();
    void manualShowsEveryModeAndItsPictures();
    void modeMessagesFollowTheLocale_data();
    void modeMessagesFollowTheLocale();
    void helpAndWrongOptionsNeedNoDisplay_data();
    void helpAndWrongOptionsNeedNoDisplay();
};

void TestCli::storeSheet_data()
{
    QTest::addColumn<QString>("stored"); // size codes with images
    QTest::addColumn<QStringList>("args"); // OUT stands for the output file
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message"); // part of stderr
    QTest::addColumn<QSize>("pixels"); // of the sheet written; invalid: none written

    const QStringList base = {QStringLiteral("--store-sheet"), QStringLiteral("L"),       QStringLiteral("--dpi"),
                              QStringLiteral("300"),           QStringLiteral("--title"), kTitle};
    const auto with = [&](QStringList more) { return base + more; };
    const QString out = QStringLiteral("--out");
    const QString copies = QStringLiteral("--copies");

    QTest::newRow("L at 300 dpi") << "BE" << with({copies, "B=2,E=4", out, "OUT"}) << 0 << "" << QSize(1051, 1500);
    QTest::newRow("2L at 350 dpi") << "B" << QStringList{"--store-sheet", "2L",      "--dpi", "350",   "--copies",
                                                         "B=6",           "--title", kTitle,  "--out", "OUT"}
                                   << 0 << "" << QSize(1750, 2453);
    QTest::newRow("a size image missing")
        << "B" << with({copies, "B=2,E=4", out, "OUT"}) << 1 << "サイズ画像を読み込めません" << QSize();
    QTest::newRow("does not fit") << "A" << with({copies, "A=3", out, "OUT"}) << 1 << "収まりません" << QSize();
    QTest::newRow("output folder missing")
        << "B" << with({copies, "B=1", out, "no such folder/sheet.jpg"}) << 1 << "書き出せません" << QSize();
    QTest::newRow("unknown paper") << "B" << QStringList{"--store-sheet", "A4",   "--copies", "B=1",
                                                         "--title",       kTitle, "--out",    "OUT"}
                                   << 2 << "用紙は L か 2L" << QSize();
    QTest::newRow("unknown dpi") << "B" << QStringList{"--store-sheet", "L",       "--dpi", "600",   "--copies",
                                                       "B=1",           "--title", kTitle,  "--out", "OUT"}
                                 << 2 << "解像度は 300 か 350" << QSize();
    QTest::newRow("copies unreadable") << "B" << with({copies, "B:1", out, "OUT"}) << 2 << "枚数の指定が読めません"
                                       << QSize();
    QTest::newRow("no copies") << "B" << with({out, "OUT"}) << 2 << "--copies" << QSize();
    QTest::newRow("no output") << "B" << with({copies, "B=1"}) << 2 << "--out" << QSize();
    QTest::newRow("title with a folder part")
        << "B" << QStringList{"--store-sheet", "L", "--copies", "B=1", "--title", "../" + kTitle, "--out", "OUT"} << 2
        << "ファイル名だけ" << QSize();
    // Taken as "ERR" by the path rules, they made the sheet from another photo's sizes.
    QTest::newRow("title with a newline")
        << "B" << QStringList{"--store-sheet", "L", "--copies", "B=1", "--title", "証明\n写真.jpg", "--out", "OUT"} << 2
        << "制御文字" << QSize();
    QTest::newRow("title with an escape")
        << "B" << QStringList{"--store-sheet", "L", "--copies", "B=1", "--title", "a\x1b[2J.jpg", "--out", "OUT"} << 2
        << "制御文字" << QSize();
    QTest::newRow("unknown option") << "B" << with({copies, "B=1", out, "OUT", "--colour"}) << 2 << "colour" << QSize();
}

void TestCli::storeSheet()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QSize, pixels);

    test::TestEnvironment env;
    QVERIFY(storeSizes(stored));
    const QString output = env.home() + QStringLiteral("/sheet.jpg");
    for (QString &a : args) {
        if (a == QLatin1String("OUT"))
            a = output;
        else if (a.startsWith(QLatin1String("no such folder")))
            a = env.home() + u'/' + a;
    }
    QString errors;
    QTextStream err(&errors);
    QCOMPARE(cli::storeSheetCommand(args, err), status);
    err.flush();
    if (message.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    else
        QVERIFY2(errors.contains(message), qPrintable(errors));
    if (pixels.isValid()) {
        QCOMPARE(QImageReader(output).size(), pixels);
    } else {
        QVERIFY(!QFile::exists(output));
        QCOMPARE(QDir(env.home()).entryList({QStringLiteral("*.jpg")}, QDir::Files), QStringList());
    }
}

void TestCli::outputMustBeNewOrPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("fifo") << "fifo" << 2 << "普通のファイルではありません";
    QTest::newRow("link to a device") << "device link" << 2 << "普通のファイルではありません";
    QTest::newRow("folder") << "folder" << 2 << "普通のファイルではありません";
    QTest::newRow("link out of the folder") << "outside link" << 2 << "フォルダの外を指すリンク";
    QTest::newRow("dangling link") << "dangling link" << 2 << "行き先のないリンク";
    QTest::newRow("plain file") << "file" << 0 << "";
    QTest::newRow("link beside it") << "inside link" << 0 << "";
}

void TestCli::outputMustBeNewOrPlainFile()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    QFETCH(QString, message);

    test::TestEnvironment env;
    QVERIFY(storeSizes(QStringLiteral("B")));
    const QString folder = env.home() + QStringLiteral("/sheets");
    const QString elsewhere = env.home() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(elsewhere));
    const QString output = folder + QStringLiteral("/sheet.jpg");
    QString written = output; // the file that takes the sheet, on success
    if (kind == u"fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(output).constData(), 0600), 0);
    } else if (kind == u"device link") {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), output));
    } else if (kind == u"folder") {
        QVERIFY(QDir().mkdir(output));
    } else if (kind == u"outside link") {
        QVERIFY(test::writeAll(elsewhere + QStringLiteral("/keep.jpg"), "keep"));
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/keep.jpg"), output));
    } else if (kind == u"dangling link") {
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/new.jpg"), output));
    } else if (kind == u"file") {
        QVERIFY(test::writeAll(output, "old"));
    } else {
        written = folder + QStringLiteral("/real.jpg");
        QVERIFY(test::writeAll(written, "old"));
        QVERIFY(QFile::link(QStringLiteral("real.jpg"), output));
    }
    struct stat before;
    QCOMPARE(::lstat(QFile::encodeName(output).constData(), &before), 0);

    QString errors;
    QTextStream err(&errors);
    const QStringList args = {"--store-sheet", "L", "--copies", "B=1", "--title", kTitle, "--out", output};
    QCOMPARE(cli::storeSheetCommand(args, err), status);
    err.flush();
    if (status == 0) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
        QCOMPARE(QImageReader(written).size(), QSize(1051, 1500));
        return;
    }
    QVERIFY2(errors.contains(message), qPrintable(errors));
    struct stat after;
    QCOMPARE(::lstat(QFile::encodeName(output).constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(QDir(elsewhere).entryList(QDir::Files | QDir::Hidden),
             kind == u"outside link" ? QStringList{QStringLiteral("keep.jpg")} : QStringList());
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("sheet.jpg")});
}

void TestCli::titleDefaultsToTheCurrentPhoto()
{
    test::TestEnvironment env;
    QVERIFY(storeSizes(QStringLiteral("E")));
    const QString output = env.home() + QStringLiteral("/sheet.jpg");
    const QStringList args = {QStringLiteral("--store-sheet"), QStringLiteral("L"),     QStringLiteral("--copies"),
                              QStringLiteral("E=1"),           QStringLiteral("--out"), output};
    QString errors;
    QTextStream err(&errors);
    // No photo set up yet.
    QCOMPARE(cli::storeSheetCommand(args, err), cli::kBadUsage);
    QVERIFY(!QFile::exists(output));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), kTitle));
    QCOMPARE(cli::storeSheetCommand(args, err), cli::kOk);
    QCOMPARE(QImageReader(output).size(), QSize(1051, 1500));
}

void TestCli::programRunsWithoutADisplay()
{
    test::TestEnvironment env;
    QVERIFY(storeSizes(QStringLiteral("BE")));
    const QString output = env.home() + QStringLiteral("/sheet.jpg");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("HOME"), env.home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.home() + QStringLiteral("/.config"));

    const auto run = [&](const QStringList &args, QString *errors) {
        QProcess p;
        p.setProcessEnvironment(environment);
        p.start(QStringLiteral(PICTRA_BINARY), args);
        if (!p.waitForFinished(60000))
            return -1;
        *errors = QString::fromUtf8(p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QString errors;
    QCOMPARE(
        run({"--store-sheet", "L", "--dpi", "350", "--copies", "B=2,E=4", "--title", kTitle, "--out", output}, &errors),
        0);
    QCOMPARE(QImageReader(output).size(), QSize(1226, 1750));
    QVERIFY(QFile::remove(output));
    QCOMPARE(run({"--store-sheet", "L", "--copies", "A=1", "--title", kTitle, "--out", output}, &errors), 1);
    QVERIFY2(errors.contains(QStringLiteral("サイズ画像を読み込めません")), qPrintable(errors));
    QVERIFY(!QFile::exists(output));
}

void TestCli::reasonsInTheLanguageOfTheMessages_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("shown");

    QTest::newRow("open, Japanese") << QByteArray("ja_JP.UTF-8") << "cannot open file: No such file or directory"
                                    << "ファイルを開けません: No such file or directory";
    QTest::newRow("not a plain file") << QByteArray("ja_JP.UTF-8") << "cannot open file: not a plain file"
                                      << "ファイルを開けません: 普通のファイルではありません";
    QTest::newRow("folder") << QByteArray("ja_JP.UTF-8") << "folder does not exist"
                            << "フォルダがありません";
    QTest::newRow("three parts, English")
        << QByteArray("C") << "選んだ枚数は L判 に収まりません（高さ 90.5 mm が要り、入るのは 80.0 mm まで）"
        << "the copies chosen do not fit L判 (they need 90.5 mm of height, 80.0 mm are there)";
    QTest::newRow("English kept") << QByteArray("en_GB.UTF-8") << "write failed: No space left on device"
                                  << "write failed: No space left on device";
    QTest::newRow("unknown reason kept") << QByteArray("ja_JP.UTF-8") << "PNG: CRC error"
                                         << "PNG: CRC error";
}

void TestCli::reasonsInTheLanguageOfTheMessages()
{
    QFETCH(QByteArray, locale);
    QFETCH(QString, reason);
    QFETCH(QString, shown);
    const QByteArray before = qgetenv("LC_ALL");
    qputenv("LC_ALL", locale);
    const QString text = cli::reasonText(reason);
    qputenv("LC_ALL", before);
    QCOMPARE(text, shown);
}

void TestCli::manualPageListsEveryMode()
{
    QFile page(QStringLiteral(PICTRA_MANUAL_PAGE));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QString roff = QString::fromUtf8(page.readAll());
    const QString synopsis = roff.section(QStringLiteral(".SH SYNOPSIS"), 1).section(QStringLiteral(".SH "), 0, 0);
    // The options --help lists, as the page's synopsis writes them.
    static const QRegularExpression option(QStringLiteral("^  pictralite (--[a-z-]+)"),
                                           QRegularExpression::MultilineOption);
    int modes = 0;
    for (auto it = option.globalMatch(cli::usageText()); it.hasNext(); ++modes) {
        QString name = it.next().captured(1);
        name.replace(u'-', QStringLiteral("\\-"));
        QVERIFY2(synopsis.contains(QStringLiteral(".B pictralite ") + name + u'\n'), qPrintable(name));
    }
    QVERIFY(modes >= 3);
}

// The manual installed with the program: every mode of --help, and every picture it shows
// beside it.
void TestCli::manualShowsEveryModeAndItsPictures()
{
    const QString path = QStringLiteral(PICTRA_MANUAL_HTML);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(file.readAll());
    static const QRegularExpression line(QStringLiteral("^  pictralite (.*)  — "), QRegularExpression::MultilineOption);
    int modes = 0;
    for (auto it = line.globalMatch(cli::usageText()); it.hasNext(); ++modes) {
        QString usage = it.next().captured(1).toHtmlEscaped();
        QVERIFY2(html.contains(QStringLiteral("pictralite ") + usage), qPrintable(usage));
    }
    QVERIFY(modes >= 5);
    static const QRegularExpression image(QStringLiteral("<img src=\"([^\"]+)\""));
    int images = 0;
    for (auto it = image.globalMatch(html); it.hasNext(); ++images) {
        const QString src = it.next().captured(1);
        QVERIFY2(!src.contains(QStringLiteral("..")) && !src.startsWith(u'/'), qPrintable(src));
        QVERIFY2(!QImage(QFileInfo(path).dir().filePath(src)).isNull(), qPrintable(src));
    }
    // Every window: main, help, name, wait, progress, wizard steps, colour, print, free size.
    QVERIFY(images >= 16);
}

void TestCli::modeMessagesFollowTheLocale_data()
{
    QTest::addColumn<QStringList>("args"); // PHOTO and MISSING stand for a photo and a missing folder
    QTest::addColumn<QString>("japanese");
    QTest::addColumn<QString>("english");
    QTest::newRow("--background, unknown colour")
        << QStringList{"--background", "red", "PHOTO", "--out", "MISSING/o.jpg"} << "知らない色です"
        << "unknown colour";
    QTest::newRow("--cut, no folder") << QStringList{"--cut", "PHOTO", "--out", "MISSING"} << "フォルダがありません"
                                      << "no such folder";
    QTest::newRow("--check, unknown option")
        << QStringList{"--check", "PHOTO", "--colour"} << "知らないオプションです: colour"
        << "unknown option: colour";
    QTest::newRow("--store-sheet, unreadable copies")
        << QStringList{"--store-sheet", "L", "--copies", "B:1", "--title", "t.jpg", "--out", "MISSING/s.jpg"}
        << "枚数の指定が読めません"
        << "the copies cannot be read";
}

// Each mode's messages in Japanese under a Japanese locale and in English otherwise.
void TestCli::modeMessagesFollowTheLocale()
{
    QFETCH(QStringList, args);
    QFETCH(QString, japanese);
    QFETCH(QString, english);
    test::TestEnvironment env;
    const QString photo = env.home() + QStringLiteral("/p.png");
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QVERIFY(image.save(photo));
    for (QString &a : args) {
        a.replace(QStringLiteral("PHOTO"), photo);
        a.replace(QStringLiteral("MISSING"), env.home() + QStringLiteral("/missing"));
    }
    for (const auto &[lang, expected] :
         {std::pair{QStringLiteral("ja_JP.UTF-8"), japanese}, std::pair{QStringLiteral("C"), english}}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("LANG"), lang);
        environment.insert(QStringLiteral("HOME"), env.home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.home() + QStringLiteral("/.config"));
        QProcess p;
        p.setProcessEnvironment(environment);
        p.start(QStringLiteral(PICTRA_BINARY), args);
        QVERIFY(p.waitForFinished(60000));
        const QString errors = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), 2);
        QVERIFY2(errors.contains(expected), qPrintable(lang + u'\n' + errors));
    }
}

void TestCli::helpAndWrongOptionsNeedNoDisplay_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("toStdout"); // "" when nothing may go there
    QTest::addColumn<QString>("toStderr"); // "" when nothing may go there

    QTest::newRow("--help") << QStringList{"--help"} << "C" << 0 << "usage:"
                            << "";
    QTest::newRow("-h, Japanese") << QStringList{"-h"} << "ja_JP.UTF-8" << 0 << "使い方:"
                                  << "";
    QTest::newRow("--help after a photo") << QStringList{"photo.jpg", "--help"} << "C" << 0 << "usage:"
                                          << "";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "C" << 2 << ""
                                    << "unknown option: --frobnicate";
    QTest::newRow("unknown option, Japanese") << QStringList{"--frobnicate"} << "ja_JP.UTF-8" << 2 << ""
                                              << "知らないオプションです: --frobnicate";
    QTest::newRow("two photos") << QStringList{"a.jpg", "b.jpg"} << "C" << 2 << ""
                                << "usage:";
    QTest::newRow("option before the photo") << QStringList{"-x", "a.jpg"} << "C" << 2 << ""
                                             << "-x";
}

void TestCli::helpAndWrongOptionsNeedNoDisplay()
{
    QFETCH(QStringList, args);
    QFETCH(QString, lang);
    QFETCH(int, status);
    QFETCH(QString, toStdout);
    QFETCH(QString, toStderr);

    test::TestEnvironment env;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("LANG"), lang);
    environment.insert(QStringLiteral("HOME"), env.home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.home() + QStringLiteral("/.config"));
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(QStringLiteral(PICTRA_BINARY), args);
    QVERIFY(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString errors = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    const QString usage = status == 0 ? out : errors;
    if (toStdout.isEmpty())
        QVERIFY2(out.isEmpty(), qPrintable(out));
    else
        QVERIFY2(out.contains(toStdout), qPrintable(out));
    if (toStderr.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    else
        QVERIFY2(errors.contains(toStderr), qPrintable(errors));
    // Every mode, one line each.
    for (const char *mode : {"pictralite [PHOTO]", "pictralite --detect PHOTO", "pictralite --store-sheet L|2L",
                             "pictralite --background white|blue|grey|#RRGGBB PHOTO --out OUT",
                             "pictralite --check PHOTO [--document general|passport]",
                             "pictralite --cut PHOTO [--document general|passport] --out DIR", "pictralite --help"}) {
        QCOMPARE(usage.count(QString::fromUtf8(mode)), 1);
    }
    QVERIFY(!QDir(env.home() + QStringLiteral("/photo2")).exists());
}

QTEST_MAIN(TestCli)
#include "test_cli.moc"
