#include "testenvironment.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTransform>

using pictra::test::TestEnvironment;

namespace {

struct Run
{
    int status = -1;
    QByteArray out, err;
};

// The program with only the variables a script gives it: no display of any kind.
Run detect(const QString &photo, const QString &model = {})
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
    process.start(QStringLiteral(PICTRA_PROGRAM), {QStringLiteral("--detect"), photo});
    Run run;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.status = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A JPEG whose pixels lie turned a quarter anticlockwise, with the EXIF orientation 6
// that tells a viewer to turn them back clockwise.
QByteArray orientedJpeg(const QImage &upright)
{
    const QImage stored = upright.transformed(QTransform().rotate(-90));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    stored.save(&buffer, "JPEG", 95);
    // APP1 "Exif": little-endian TIFF header, one IFD entry 0x0112 (SHORT, 1) = 6.
    const char exif[] = "\xFF\xE1\x00\x22"
                        "Exif\x00\x00"
                        "II\x2A\x00\x08\x00\x00\x00"
                        "\x01\x00"
                        "\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00"
                        "\x00\x00\x00\x00";
    jpeg.insert(2, QByteArray(exif, sizeof exif - 1));
    return jpeg;
}

} // namespace

class TestDetect : public QObject
{
    Q_OBJECT

private slots:
    void found_data();
    void found();
    void evidence_data();
    void evidence();
    void failures_data();
    void failures();

private:
    QTemporaryDir m_dir;
};

void TestDetect::found_data()
{
    QTest::addColumn<QString>("photo");
    const QImage portrait(TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
    QTest::newRow("png") << TestEnvironment::data(QStringLiteral("portrait-astronaut.png"));
    const QString oriented = m_dir.filePath(QStringLiteral("oriented.jpg"));
    QFile file(oriented);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(orientedJpeg(portrait));
    file.close();
    QTest::newRow("jpeg turned by its EXIF orientation") << oriented;
}

// The marks in the upright photo's pixels, within the tolerances of the landmark test
// (face height 164).
void TestDetect::found()
{
    QFETCH(QString, photo);
    const Run run = detect(photo);
    QCOMPARE(run.status, 0);
    QVERIFY(run.out.endsWith('\n'));
    QCOMPARE(run.out.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject marks = QJsonDocument::fromJson(run.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(marks.keys(),
             (QStringList{QStringLiteral("ago"), QStringLiteral("box"), QStringLiteral("faces"), QStringLiteral("hana"),
                          QStringLiteral("head"), QStringLiteral("headFrom"), QStringLiteral("tilt")}));
    QVERIFY(marks.value(QStringLiteral("head")).isDouble());
    QCOMPARE(marks.value(QStringLiteral("faces")).toInt(-1), 1);
    QCOMPARE(marks.value(QStringLiteral("headFrom")).toString(), QStringLiteral("edge"));
    // The portrait's own eye line falls about 3 degrees to the right.
    QVERIFY2(std::abs(marks.value(QStringLiteral("tilt")).toDouble() - 3.2) < 1, run.out.constData());
    // The box holds the nose and reaches down to about the chin.
    const QJsonArray box = marks.value(QStringLiteral("box")).toArray();
    QCOMPARE(box.size(), 4);
    const QRect rect(box.at(0).toInt(), box.at(1).toInt(), box.at(2).toInt(), box.at(3).toInt());
    QVERIFY2(rect.contains(224, 130) && rect.width() > 80 && std::abs(rect.bottom() - 179) < 25, run.out.constData());
    QVERIFY2(std::abs(marks.value(QStringLiteral("head")).toInt() - 15) <= 8, run.out.constData());
    QVERIFY2(std::abs(marks.value(QStringLiteral("hana")).toInt() - 224) <= 3, run.out.constData());
    QVERIFY2(std::abs(marks.value(QStringLiteral("ago")).toInt() - 179) <= 4, run.out.constData());
    QVERIFY(run.err.isEmpty());
}

// Where the hair's edge is not found the head top comes from the person's outline, and
// with several faces the count and the default face's box are given.
void TestDetect::evidence_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<int>("faces");
    QTest::addColumn<QString>("headFrom");
    QTest::addColumn<int>("head"); // marked by hand
    QTest::addColumn<int>("chin");
    QTest::addColumn<QPoint>("inBox");

    // A bald head on white, 7 rows below the photo's top.
    QTest::newRow("bald head") << QStringLiteral("faces/bald.jpg") << 1 << QStringLiteral("outline") << 7 << 302
                               << QPoint(138, 200);
    // Three people, the one on the right the largest; his dark hair on a dark wall.
    QTest::newRow("group") << QStringLiteral("faces/group.jpg") << 3 << QStringLiteral("outline") << 50 << 196
                           << QPoint(377, 150);
}

void TestDetect::evidence()
{
    QFETCH(QString, photo);
    QFETCH(int, faces);
    QFETCH(QString, headFrom);
    QFETCH(int, head);
    QFETCH(int, chin);
    QFETCH(QPoint, inBox);
    const Run run = detect(TestEnvironment::data(photo));
    QCOMPARE(run.status, 0);
    const QJsonObject marks = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(marks.value(QStringLiteral("faces")).toInt(), faces);
    QCOMPARE(marks.value(QStringLiteral("headFrom")).toString(), headFrom);
    const double faceHeight = chin - head;
    QVERIFY2(std::abs(marks.value(QStringLiteral("head")).toInt() - head) <= 0.05 * faceHeight, run.out.constData());
    QVERIFY2(std::abs(marks.value(QStringLiteral("ago")).toInt() - chin) <= 0.03 * faceHeight, run.out.constData());
    const QJsonArray box = marks.value(QStringLiteral("box")).toArray();
    QVERIFY(QRect(box.at(0).toInt(), box.at(1).toInt(), box.at(2).toInt(), box.at(3).toInt()).contains(inBox));
}

void TestDetect::failures_data()
{
    QTest::addColumn<QString>("photo");
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("status");

    QImage plain(800, 600, QImage::Format_RGB32);
    plain.fill(QColor(90, 140, 200));
    const QString noFace = m_dir.filePath(QStringLiteral("sky.png"));
    QVERIFY(plain.save(noFace));
    const QString portrait = TestEnvironment::data(QStringLiteral("portrait-astronaut.png"));

    QTest::newRow("no face") << noFace << QString() << 3;
    QTest::newRow("missing file") << m_dir.filePath(QStringLiteral("absent.jpg")) << QString() << 2;
    QTest::newRow("truncated file") << TestEnvironment::data(QStringLiteral("truncated.png")) << QString() << 2;
    QTest::newRow("not a photo") << TestEnvironment::data(QStringLiteral("make-file-fixtures.py")) << QString() << 2;
    QTest::newRow("no face model") << portrait << m_dir.filePath(QStringLiteral("absent.dat")) << 4;
}

// Nothing on stdout, one line saying why on stderr.
void TestDetect::failures()
{
    QFETCH(QString, photo);
    QFETCH(QString, model);
    QFETCH(int, status);
    const Run run = detect(photo, model);
    QCOMPARE(run.status, status);
    QVERIFY(run.out.isEmpty());
    QCOMPARE(run.err.count('\n'), 1);
    QVERIFY(run.err.size() > 10);
}

QTEST_GUILESS_MAIN(TestDetect)
#include "test_detect.moc"
