// pictralite --store-sheet: options, the size images it reads, its messages and status,
// and that nothing is written unless the whole sheet is.
#include "cli/cli.h"

#include "app/paths.h"
#include "app/settings.h"
#include "imaging/files.h"
#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QProcess>
#include <QTest>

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
    void storeSheet_data();
    void storeSheet();
    void outputMustBeNewOrPlainFile_data();
    void outputMustBeNewOrPlainFile();
    void titleDefaultsToTheCurrentPhoto();
    void programRunsWithoutADisplay();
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

QTEST_MAIN(TestCli)
#include "test_cli.moc"
