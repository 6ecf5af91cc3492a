// FileControl::saveCuts: several pieces of one photo cut and saved in one run.
#include "imaging/effects.h"
#include "imaging/files.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "test_files_child.h"

#include <csignal>

#include <sys/resource.h>

using namespace pictra::imaging;
using Cut = FileControl::Cut;
using CutsEnd = FileControl::CutsEnd;

Q_DECLARE_METATYPE(CutsEnd)

namespace {

const QImage &photo()
{
    static const QImage image = pictra::test::noisyPhoto(2000, 1600, 7);
    return image;
}

// The rectangle (left, top)-(right, bottom) as cutPolygon takes it.
Cut rect(int left, int top, int right, int bottom, const QString &path)
{
    return Cut{{left, right, right, left}, {top, top, bottom, bottom}, path};
}

using pictra::test::readAll;

using pictra::test::writeAll;

// The bytes save() writes for the cut alone.
QByteArray savedAlone(const Cut &cut, const QString &folder, int quality)
{
    Result<QImage> piece = cutPolygon(photo(), cut.xs, cut.ys);
    if (!piece)
        return {};
    const QString path = folder + u'/' + QFileInfo(cut.path).fileName();
    if (!saveImage(*piece, path, quality))
        return {};
    return readAll(path);
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestSaveCuts : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsOneAtATime_data();
    void sameBytesAsOneAtATime();
    void firstFailureEndsTheRun_data();
    void firstFailureEndsTheRun();
    void abortLeavesTheFiles_data();
    void abortLeavesTheFiles();
    void stopBetweenThePlacingsKeepsTheRest();
};

void TestSaveCuts::sameBytesAsOneAtATime_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("thirdSuffix");
    QTest::newRow("75") << 75 << QStringLiteral("jpg");
    QTest::newRow("95, 4:4:4") << 95 << QStringLiteral("jpg");
    QTest::newRow("75, one PNG among them") << 75 << QStringLiteral("png");
}

// Every file holds what save() writes for its cut: pieces in strips (1 MP and more),
// pieces in one, a piece partly off the photo (white there), a piece covering all of it.
void TestSaveCuts::sameBytesAsOneAtATime()
{
    QFETCH(int, quality);
    QFETCH(QString, thirdSuffix);
    QTemporaryDir dir, alone;
    QVERIFY(dir.isValid() && alone.isValid());
    const auto at = [&](const QString &name) { return dir.filePath(name); };
    const std::vector<Cut> cuts = {
        rect(100, 50, 1300, 1050, at("A.jpg")), // strips
        rect(1500, 200, 1800, 600, at("B.jpg")), // one piece
        rect(-200, 1000, 900, 2000, at("C." + thirdSuffix)), // off the photo below and left
        rect(1000, 500, 1900, 1500, at("D.jpg")), // just under 1 MP
        rect(-50, -50, 2050, 1650, at("E.jpg")), // the whole photo and a margin
    };
    QVERIFY(writeAll(at("D.jpg"), "old D"));

    FileControl control;
    QList<int> percents;
    control.onProgress = [&](int percent) { percents << percent; };
    Failure why;
    QCOMPARE(control.saveCuts(photo(), cuts, quality, &why), CutsEnd::Saved);
    QVERIFY2(why.reason.isEmpty(), qPrintable(why.reason));

    for (const Cut &cut : cuts) {
        const QByteArray expected = savedAlone(cut, alone.path(), quality);
        QVERIFY(!expected.isEmpty());
        QVERIFY2(readAll(cut.path) == expected, qPrintable(cut.path));
    }
    QCOMPARE(entries(dir.path()), (QStringList{"A.jpg", "B.jpg", "C." + thirdSuffix, "D.jpg", "E.jpg"}));
    // Rising, every file written at 99, in place at 100.
    QVERIFY(std::is_sorted(percents.begin(), percents.end()));
    QVERIFY(percents.contains(99));
    QCOMPARE(percents.last(), 100);
}

void TestSaveCuts::firstFailureEndsTheRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<CutsEnd>("end");
    QTest::newRow("C is a folder") << QStringLiteral("folder") << CutsEnd::SaveFailed;
    QTest::newRow("C's folder is missing") << QStringLiteral("missing") << CutsEnd::SaveFailed;
    QTest::newRow("C cuts nothing") << QStringLiteral("empty") << CutsEnd::CutFailed;
    // Only C and E are larger than the limit: C fails while it is written, the smaller
    // later D is encoded beside it.
    QTest::newRow("C too large to write") << QStringLiteral("limit") << CutsEnd::SaveFailed;
}

// The third of five fails: the two before it are saved, it and the two after it keep
// their old contents, and no temporary file stays behind.
void TestSaveCuts::firstFailureEndsTheRun()
{
    QFETCH(QString, how);
    QFETCH(CutsEnd, end);
    QTemporaryDir dir, alone;
    QVERIFY(dir.isValid() && alone.isValid());
    const auto at = [&](const QString &name) { return dir.filePath(name); };
    std::vector<Cut> cuts = {
        rect(0, 0, 200, 200, at("A.jpg")),       rect(300, 300, 600, 600, at("B.jpg")),
        rect(100, 100, 1600, 1100, at("C.jpg")), rect(700, 700, 900, 1000, at("D.jpg")),
        rect(0, 200, 1200, 1200, at("E.jpg")),
    };
    const QStringList names = {"A.jpg", "B.jpg", "C.jpg", "D.jpg", "E.jpg"};
    for (std::size_t i = 0; i < cuts.size(); ++i)
        QVERIFY(writeAll(cuts[i].path, "old " + names[int(i)].toLatin1()));
    if (how == u"folder") {
        QVERIFY(QFile::remove(cuts[2].path));
        QVERIFY(QDir().mkpath(cuts[2].path));
    } else if (how == u"missing") {
        cuts[2].path = at("missing/C.jpg");
    } else if (how == u"empty") {
        cuts[2].xs = {100, 100, 100, 100};
    }

    const auto run = [&] { return FileControl().saveCuts(photo(), cuts, 75); };
    if (how == u"limit") {
        // write() fails with EFBIG past the limit, as on a full disk.
        const pictra::test::ChildResult child = pictra::test::runInChild([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{64 * 1024, 64 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 100;
            return int(run());
        });
        QCOMPARE(child.exitCode, int(end));
        QVERIFY(savedAlone(cuts[3], alone.path(), 75).size() < 64 * 1024);
    } else {
        QCOMPARE(run(), end);
    }

    for (std::size_t i = 0; i < 2; ++i)
        QVERIFY(readAll(cuts[i].path) == savedAlone(cuts[i], alone.path(), 75));
    if (how == u"folder")
        QVERIFY(QFileInfo(cuts[2].path).isDir());
    else
        QCOMPARE(readAll(at("C.jpg")), QByteArray("old C.jpg"));
    QCOMPARE(readAll(cuts[3].path), QByteArray("old D.jpg"));
    QCOMPARE(readAll(cuts[4].path), QByteArray("old E.jpg"));
    QCOMPARE(entries(dir.path()), names);
}

void TestSaveCuts::abortLeavesTheFiles_data()
{
    QTest::addColumn<int>("stopAt");
    QTest::newRow("as the encodes start") << 1;
    QTest::newRow("half way") << 40;
    QTest::newRow("every file written") << 99;
}

// "中止" at any point before the files go in place leaves all of them as they were.
void TestSaveCuts::abortLeavesTheFiles()
{
    QFETCH(int, stopAt);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<Cut> cuts;
    QStringList names;
    for (int i = 0; i < 5; ++i) {
        names << QStringLiteral("%1.jpg").arg(QChar(u'A' + i));
        cuts.push_back(rect(100 * i, 50 * i, 100 * i + 1200, 50 * i + 1000, dir.filePath(names.last())));
        QVERIFY(writeAll(cuts.back().path, names.last().toLatin1()));
    }
    FileControl control;
    int last = -1;
    control.onProgress = [&](int percent) {
        last = percent;
        if (percent >= stopAt)
            control.requestAbort();
    };
    Failure why;
    QCOMPARE(control.saveCuts(photo(), cuts, 75, &why), CutsEnd::Aborted);
    QCOMPARE(why.reason, QStringLiteral("aborted"));
    QVERIFY(last < 100);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readAll(cuts[size_t(i)].path), names[i].toLatin1());
    QCOMPARE(entries(dir.path()), names);

    // The next run clears the request and saves.
    control.onProgress = nullptr;
    QCOMPARE(control.saveCuts(photo(), cuts, 75), CutsEnd::Saved);
    QVERIFY(loadImage(cuts[4].path).ok());
}

// "中止" while the files go in place: those placed stay, the others are left as they were.
void TestSaveCuts::stopBetweenThePlacingsKeepsTheRest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<Cut> cuts;
    for (int i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("%1.jpg").arg(QChar(u'A' + i));
        cuts.push_back(rect(100 * i, 50 * i, 100 * i + 400, 50 * i + 300, dir.filePath(name)));
        QVERIFY(writeAll(cuts.back().path, name.toLatin1()));
    }
    FileControl control;
    const StopToken stop = control.newJob();
    QList<std::size_t> placed;
    control.onPlaced = [&](std::size_t i) {
        placed << i;
        if (i == 1)
            control.requestAbort();
    };
    QCOMPARE(control.saveCuts(photo(), cuts, 75, stop), CutsEnd::Aborted);
    QCOMPARE(placed, (QList<std::size_t>{0, 1}));
    QTemporaryDir alone;
    QVERIFY(alone.isValid());
    for (std::size_t i = 0; i < 2; ++i)
        QVERIFY(readAll(cuts[i].path) == savedAlone(cuts[i], alone.path(), 75));
    for (std::size_t i = 2; i < 5; ++i)
        QCOMPARE(readAll(cuts[i].path), QStringLiteral("%1.jpg").arg(QChar(u'A' + int(i))).toLatin1());
}

QTEST_GUILESS_MAIN(TestSaveCuts)
#include "test_savecuts.moc"
