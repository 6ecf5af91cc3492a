#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using pictra::test::TestEnvironment;

namespace {

struct Run
{
    int status = -1;
    QByteArray out, err;
};

// The program with only the variables a script gives it: no display of any kind.
Run run(const QStringList &args, const QString &model = {})
{
    QProcessEnvironment env;
    const QProcessEnvironment mine = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "PATH"})
        if (mine.contains(QString::fromLatin1(name)))
            env.insert(QString::fromLatin1(name), mine.value(QString::fromLatin1(name)));
    if (!model.isEmpty())
        env.insert(QStringLiteral("PICTRA_FACE_MODEL"), model);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(PICTRA_PROGRAM), args);
    Run result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.status = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

QString portrait()
{
    return TestEnvironment::data(QStringLiteral("portrait-astronaut.png"));
}

// Largest per-channel difference from colour over rect.
int worstOff(const QImage &image, const QRect &rect, QRgb colour)
{
    int worst = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(colour)), std::abs(qGreen(p) - qGreen(colour)),
                              std::abs(qBlue(p) - qBlue(colour))});
        }
    return worst;
}

} // namespace

class TestReplaceBackground : public QObject
{
    Q_OBJECT

private slots:
    void written_data();
    void written();
    void refused_data();
    void refused();
    void photoNeverWritten();

private:
    QTemporaryDir m_dir;
};

void TestReplaceBackground::written_data()
{
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QRgb>("expected");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("tolerance"); // JPEG's own error on a flat area
    QTest::newRow("white png") << "white"
                               << "white.png" << QRgb(0xffffffff) << QByteArray("png") << 0;
    QTest::newRow("blue jpg") << "blue"
                              << "blue.jpg" << QRgb(0xffd6e6f5) << QByteArray("jpeg") << 3;
    QTest::newRow("grey JPEG") << "grey"
                               << "grey.JPEG" << QRgb(0xffe6e6e6) << QByteArray("jpeg") << 3;
    QTest::newRow("hex png") << "#336699"
                             << "hex.png" << QRgb(0xff336699) << QByteArray("png") << 0;
}

// The file of OUT's format, the photo's size, the flag's corner in the colour, the face
// as it was; nothing on stdout or stderr.
void TestReplaceBackground::written()
{
    QFETCH(QString, colour);
    QFETCH(QString, file);
    QFETCH(QRgb, expected);
    QFETCH(QByteArray, format);
    QFETCH(int, tolerance);
    const QString out = m_dir.filePath(file);
    const Run r = run({QStringLiteral("--background"), colour, portrait(), QStringLiteral("--out"), out});
    QCOMPARE(r.status, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(r.out.isEmpty());
    QFile written(out);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray head = written.read(4);
    QCOMPARE(head.startsWith("\x89PNG"), format == "png");
    QCOMPARE(head.startsWith("\xFF\xD8"), format == "jpeg");
    const QImage result(out);
    const QImage photo(portrait());
    QCOMPARE(result.size(), photo.size());
    QVERIFY(worstOff(result, QRect(0, 0, 80, 210), expected) <= 8 + tolerance);
    double diff = 0;
    const QRect face(190, 80, 70, 90);
    for (int y = face.top(); y <= face.bottom(); ++y)
        for (int x = face.left(); x <= face.right(); ++x)
            diff += std::abs(qGray(result.pixel(x, y)) - qGray(photo.pixel(x, y)));
    QVERIFY(diff / (face.width() * face.height()) < 2 + tolerance);
}

void TestReplaceBackground::refused_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("usage"); // the usage line follows the reason

    QImage sky(800, 600, QImage::Format_RGB32);
    sky.fill(QColor(90, 140, 200));
    const QString noFace = m_dir.filePath(QStringLiteral("sky.png"));
    QVERIFY(sky.save(noFace));
    QImage one(1, 1, QImage::Format_RGB32);
    one.fill(Qt::gray);
    const QString tiny = m_dir.filePath(QStringLiteral("one.png"));
    QVERIFY(one.save(tiny));
    const QString out = m_dir.filePath(QStringLiteral("refused.png"));
    const QString bg = QStringLiteral("--background"), o = QStringLiteral("--out");

    QTest::newRow("no face") << QStringList{bg, "white", noFace, o, out} << QString() << 3 << false;
    QTest::newRow("1x1 photo") << QStringList{bg, "white", tiny, o, out} << QString() << 3 << false;
    QTest::newRow("missing photo") << QStringList{bg, "white", m_dir.filePath("absent.jpg"), o, out} << QString() << 2
                                   << false;
    QTest::newRow("truncated photo") << QStringList{bg, "blue", TestEnvironment::data("truncated.png"), o, out}
                                     << QString() << 2 << false;
    QTest::newRow("too large to load") << QStringList{bg, "blue", TestEnvironment::data("jpeg-claims-20000x20000.jpg"),
                                                      o, out}
                                       << QString() << 2 << false;
    QTest::newRow("no face model") << QStringList{bg, "white", portrait(), o, out} << m_dir.filePath("absent.dat") << 4
                                   << false;
    QTest::newRow("unknown colour") << QStringList{bg, "red", portrait(), o, out} << QString() << 2 << true;
    QTest::newRow("short hex") << QStringList{bg, "#fff", portrait(), o, out} << QString() << 2 << true;
    QTest::newRow("no colour") << QStringList{bg} << QString() << 2 << true;
    QTest::newRow("no photo") << QStringList{bg, "white", o, out} << QString() << 2 << true;
    QTest::newRow("two photos") << QStringList{bg, "white", portrait(), portrait(), o, out} << QString() << 2 << true;
    QTest::newRow("no out") << QStringList{bg, "white", portrait()} << QString() << 2 << true;
    QTest::newRow("out of another type") << QStringList{bg, "white", portrait(), o, m_dir.filePath("out.bmp")}
                                         << QString() << 2 << true;
    QTest::newRow("colour twice") << QStringList{bg, "white", "--background=blue", portrait(), o, out} << QString() << 2
                                  << true;
    QTest::newRow("unknown option") << QStringList{bg, "white", portrait(), o, out, "--quality", "9"} << QString() << 2
                                    << true;
    QTest::newRow("out into a missing folder")
        << QStringList{bg, "white", portrait(), o, m_dir.filePath("absent/out.png")} << QString() << 1 << false;
}

// The status, the reason on stderr, nothing on stdout and no file.
void TestReplaceBackground::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, model);
    QFETCH(int, status);
    QFETCH(bool, usage);
    QFile::remove(m_dir.filePath(QStringLiteral("refused.png")));
    const Run r = run(args, model);
    QCOMPARE(r.status, status);
    QVERIFY(r.out.isEmpty());
    QVERIFY(r.err.startsWith("pictralite: "));
    QCOMPARE(r.err.contains("\nusage: pictralite --background "), usage);
    QCOMPARE(r.err.count('\n'), usage ? 2 : 1);
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("refused.png"))));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("absent/out.png"))));
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("out.bmp"))));
}

// OUT naming the photo, by its own path or by another, is refused and the photo stays.
void TestReplaceBackground::photoNeverWritten()
{
    const QString photo = m_dir.filePath(QStringLiteral("mine.png"));
    QFile::remove(photo);
    QVERIFY(QFile::copy(portrait(), photo));
    const QByteArray before = pictra::test::readAll(photo);
    const QString link = m_dir.filePath(QStringLiteral("link.png"));
    QVERIFY(QFile::link(photo, link));
    const QString bg = QStringLiteral("--background"), o = QStringLiteral("--out");
    for (const QString &out : {photo, link, QDir(m_dir.path()).filePath(QStringLiteral("./mine.png"))}) {
        const Run r = run({bg, QStringLiteral("white"), photo, o, out});
        QCOMPARE(r.status, 2);
        QCOMPARE(pictra::test::readAll(photo), before);
    }
}

QTEST_GUILESS_MAIN(TestReplaceBackground)
#include "test_replacebackground.moc"
