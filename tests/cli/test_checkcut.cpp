// --check and --cut through the program itself, without a display: the JSON and exit
// statuses, the files and their bytes, and the passport cut measured in its file.
#include "app/headsize.h"
#include "app/sizecuts.h"
#include "face/landmarks.h"
#include "imaging/files.h"

#include "testenvironment.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace pictra;
using pictra::test::TestEnvironment;

namespace {

struct Run
{
    int status = -1;
    QByteArray out, err;
};

// The program with only the variables a script gives it: no display of any kind.
Run program(const QStringList &args)
{
    QProcessEnvironment env;
    const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PATH"})
        if (mine.contains(QString::fromLatin1(name)))
            env.insert(QString::fromLatin1(name), mine.value(QString::fromLatin1(name)));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PICTRA_PROGRAM), args);
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QJsonObject checkNamed(const QJsonArray &checks, const QString &name)
{
    for (const QJsonValue &v : checks)
        if (v.toObject().value(QStringLiteral("name")).toString() == name)
            return v.toObject();
    return {};
}

// The sample portrait at scale, moved by shift on a canvas grown by it (white around).
QImage placed(double scale, QPoint shift)
{
    const QImage s(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    const QImage scaled = s.scaled(s.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out(scaled.size() + QSize(shift.x(), shift.y()), QImage::Format_RGB32);
    out.fill(Qt::white);
    QPainter(&out).drawImage(shift, scaled);
    return out;
}

} // namespace

class TestCheckCut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkSample();
    void checkPassport();
    void failures_data();
    void failures();
    void cutWritesTheWizardsBytes();
    void helpListsTheModes();
    void cutThatCannotBeWritten();
    void passportCutMeasuredInItsFile_data();
    void passportCutMeasuredInItsFile();

private:
    QTemporaryDir m_dir;
    QString m_sample;
};

void TestCheckCut::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Named like a user's photo; the size images take its name.
    m_sample = m_dir.filePath(QStringLiteral("sample.png"));
    QVERIFY(QFile::copy(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")), m_sample));
}

// The sample fails (its background has the flag, its resolution is low): status 5 and
// every check on one line.
void TestCheckCut::checkSample()
{
    const Run run = program({QStringLiteral("--check"), m_sample});
    QCOMPARE(run.status, 5);
    QVERIFY(run.out.endsWith('\n'));
    QCOMPARE(run.out.count('\n'), 1);
    QJsonParseError error;
    const QJsonArray checks =
        QJsonDocument::fromJson(run.out, &error).object().value(QStringLiteral("checks")).toArray();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(checks.size(), 23);
    QCOMPARE(checks.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("head_mm_A"));
    QCOMPARE(checks.last().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("background"));
    QCOMPARE(checkNamed(checks, QStringLiteral("background")).value(QStringLiteral("verdict")).toString(),
             QStringLiteral("fail"));
    QCOMPARE(checkNamed(checks, QStringLiteral("even_light")).value(QStringLiteral("verdict")).toString(),
             QStringLiteral("ok"));
    // Without a document, no head rule: today's 27 mm is not judged.
    const QJsonObject headB = checkNamed(checks, QStringLiteral("head_mm_B"));
    QVERIFY(headB.value(QStringLiteral("limit")).isNull());
    QVERIFY(headB.value(QStringLiteral("value")).toDouble() < 30);
}

void TestCheckCut::checkPassport()
{
    const Run run =
        program({QStringLiteral("--check"), m_sample, QStringLiteral("--document"), QStringLiteral("passport")});
    QCOMPARE(run.status, 5);
    const QJsonArray checks = QJsonDocument::fromJson(run.out).object().value(QStringLiteral("checks")).toArray();
    const QJsonObject head = checkNamed(checks, QStringLiteral("head_mm_B"));
    QVERIFY2(std::abs(head.value(QStringLiteral("value")).toDouble() - 34) <= 0.5, run.out.constData());
    QCOMPARE(head.value(QStringLiteral("limit")).toArray(), (QJsonArray{32, 36}));
    QCOMPARE(head.value(QStringLiteral("verdict")).toString(), QStringLiteral("ok"));
}

void TestCheckCut::failures_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QImage plain(800, 600, QImage::Format_RGB32);
    plain.fill(QColor(90, 140, 200));
    const QString sky = m_dir.filePath(QStringLiteral("sky.png"));
    QVERIFY(plain.save(sky));
    const QString out = m_dir.filePath(QStringLiteral("failures"));
    QVERIFY(QDir().mkpath(out));
    const QString absent = m_dir.filePath(QStringLiteral("absent.jpg"));
    const QString truncated = TestEnvironment::data(QStringLiteral("truncated.png"));

    QTest::newRow("check: no face") << QStringList{"--check", sky} << 3;
    QTest::newRow("check: missing photo") << QStringList{"--check", absent} << 2;
    QTest::newRow("check: truncated photo") << QStringList{"--check", truncated} << 2;
    QTest::newRow("check: unknown document") << QStringList{"--check", m_sample, "--document", "visa"} << 2;
    QTest::newRow("check: no photo") << QStringList{"--check"} << 2;
    QTest::newRow("check: extra argument") << QStringList{"--check", m_sample, "more"} << 2;
    QTest::newRow("check: --out is not its option") << QStringList{"--check", m_sample, "--out", out} << 2;
    QTest::newRow("cut: no face") << QStringList{"--cut", sky, "--out", out} << 3;
    QTest::newRow("cut: missing photo") << QStringList{"--cut", absent, "--out", out} << 2;
    QTest::newRow("cut: no --out") << QStringList{"--cut", m_sample} << 2;
    QTest::newRow("cut: --out not a folder") << QStringList{"--cut", m_sample, "--out", sky} << 2;
    QTest::newRow("cut: twice --document")
        << QStringList{"--cut", m_sample, "--document", "passport", "--document", "general", "--out", out} << 2;
}

// Nothing on stdout and nothing written; the reason on stderr.
void TestCheckCut::failures()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    const Run run = program(args);
    QCOMPARE(run.status, status);
    QVERIFY(run.out.isEmpty());
    QVERIFY(run.err.size() > 10);
    QCOMPARE(QDir(m_dir.filePath(QStringLiteral("failures"))).entryList(QDir::Files), QStringList());
}

// The files and bytes of the trimming's own run on the photo as the wizard loads it,
// with the marks of its automatic search.
void TestCheckCut::cutWritesTheWizardsBytes()
{
    for (const Document document : {Document::General, Document::Passport}) {
        const QString key = QLatin1String(documentInfo(document).key);
        const QString out = m_dir.filePath(QStringLiteral("cut-") + key);
        QVERIFY(QDir().mkpath(out));
        const Run run = program(
            {QStringLiteral("--cut"), m_sample, QStringLiteral("--document"), key, QStringLiteral("--out"), out});
        QCOMPARE(run.status, 0);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(QDir(out).entryList(QDir::Files),
                 (QStringList{"Asample.png", "Bsample.png", "Csample.png", "Dsample.png", "Esample.png"}));

        imaging::FileControl file;
        auto photo = file.load(m_sample);
        QVERIFY(photo.ok());
        const auto detector = face::Detector::load(face::Detector::modelPath());
        QVERIFY(detector);
        const auto found = detector->detect(*photo);
        QVERIFY(found);
        const QString mine = m_dir.filePath(QStringLiteral("mine-") + key);
        QVERIFY(QDir().mkpath(mine));
        const HeadMarks marks{double(found->head), double(found->hana), double(found->ago)};
        QCOMPARE(saveSizeImages(file, *photo, marks, document,
                                [&](QChar code) { return QDir(mine).filePath(code + QStringLiteral("sample.png")); }),
                 imaging::FileControl::CutsEnd::Saved);
        for (const QString &name : QDir(out).entryList(QDir::Files)) {
            const QByteArray bytes = test::readAll(QDir(out).filePath(name));
            QVERIFY(!bytes.isEmpty());
            QVERIFY2(bytes == test::readAll(QDir(mine).filePath(name)), qPrintable(name));
        }
    }
}

// A size image that cannot be put in place (a folder holds its name): status 1 and the
// reason; the sizes after it are not written.
void TestCheckCut::cutThatCannotBeWritten()
{
    const QString out = m_dir.filePath(QStringLiteral("blocked"));
    QVERIFY(QDir().mkpath(out + QStringLiteral("/Asample.png")));
    const Run run = program({QStringLiteral("--cut"), m_sample, QStringLiteral("--out"), out});
    QCOMPARE(run.status, 1);
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.contains("could not be written"), run.err.constData());
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList());
}

void TestCheckCut::helpListsTheModes()
{
    const Run run = program({QStringLiteral("--help")});
    QCOMPARE(run.status, 0);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    for (const char *mode :
         {"--check PHOTO [--document general|passport]", "--cut PHOTO [--document general|passport] --out DIR",
          "--detect PHOTO", "--store-sheet"}) {
        int found = 0;
        for (const QByteArray &line : lines)
            found += line.contains(mode) ? 1 : 0;
        QVERIFY2(found == 1, mode);
    }
    // The man page has a form of every mode --help lists, and the document option.
    const QByteArray man = test::readAll(QStringLiteral(PICTRA_MAN_SOURCE));
    QVERIFY(!man.isEmpty());
    for (const QByteArray &line : lines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        const qsizetype at = words.indexOf("pictralite");
        if (at < 0 || at + 1 >= words.size() || !words[at + 1].startsWith("--"))
            continue;
        const QByteArray option = QByteArray(words[at + 1]).replace("-", "\\-");
        const QByteArray form = QByteArray(".B pictralite ") + option;
        QVERIFY2(man.contains(form), option.constData());
    }
    QVERIFY(man.contains("\\-\\-document"));
}

void TestCheckCut::passportCutMeasuredInItsFile_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QPoint>("shift");
    QTest::newRow("as it is") << 1.0 << QPoint();
    QTest::newRow("twice as large") << 2.0 << QPoint();
    QTest::newRow("0.8, moved right and down") << 0.8 << QPoint(230, 170);
    QTest::newRow("1.5, moved down") << 1.5 << QPoint(0, 301);
}

// The 4.5 x 3.5 file: the detected marks mapped into the crop give a head of 34 mm and
// a margin of 4 mm at the file's 45 mm height.
void TestCheckCut::passportCutMeasuredInItsFile()
{
    QFETCH(double, scale);
    QFETCH(QPoint, shift);
    const QString name = QStringLiteral("copy-%1-%2-%3.png").arg(scale).arg(shift.x()).arg(shift.y());
    const QString photo = m_dir.filePath(name);
    QVERIFY(placed(scale, shift).save(photo));
    const QString out = m_dir.filePath(name + QStringLiteral(".out"));
    QVERIFY(QDir().mkpath(out));
    const Run cut = program({QStringLiteral("--cut"), photo, QStringLiteral("--document"), QStringLiteral("passport"),
                             QStringLiteral("--out"), out});
    QCOMPARE(cut.status, 0);
    const Run detect = program({QStringLiteral("--detect"), photo});
    QCOMPARE(detect.status, 0);
    const QJsonObject marks = QJsonDocument::fromJson(detect.out).object();
    const double head = marks.value(QStringLiteral("head")).toDouble();
    const double nose = marks.value(QStringLiteral("hana")).toDouble();
    const double chin = marks.value(QStringLiteral("ago")).toDouble();

    auto b = imaging::loadImage(QDir(out).filePath(QStringLiteral("B") + name));
    QVERIFY(b.ok());
    const imaging::CropRect crop = imaging::cropRectangle(sizeTrim(1, Document::Passport), head, nose, chin);
    QCOMPARE(b->size(), QSize(crop.right - crop.left, crop.bottom - crop.top));
    const double mmPerPixel = 45.0 / b->height();
    const double headMm = (chin - head) * mmPerPixel;
    const double marginMm = (head - crop.top) * mmPerPixel;
    QVERIFY2(std::abs(headMm - 34) <= 0.5, qPrintable(QString::number(headMm)));
    QVERIFY2(std::abs(marginMm - 4) <= 0.5, qPrintable(QString::number(marginMm)));
    // Centred on the nose line.
    QVERIFY(std::abs(nose - crop.left - b->width() / 2.0) <= 1);
    // Where the photo has too little room above the head, white fills it and it is said.
    if (crop.top < 0) {
        QCOMPARE(b->pixel(b->width() / 2, 0), qRgb(255, 255, 255));
        QVERIFY2(cut.err.contains("too little room above the head"), cut.err.constData());
    } else {
        QVERIFY2(!cut.err.contains("above the head"), cut.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestCheckCut)
#include "test_checkcut.moc"
