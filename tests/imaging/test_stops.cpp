// "中止" during the long file jobs on a 100 MP photo: each ends within about 100 ms of
// work of each worker after the stop, measured in the process's CPU time (the work done,
// whatever the machine's load), and reports the stop.
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/parallel.h"
#include "imaging/pixelmemory.h"

#include "testenvironment.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <ctime>

using namespace pictra::imaging;

namespace {

qint64 processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

class TestStops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopEndsTheJob_data();
    void stopEndsTheJob();
    void stopEndsTheTurn_data();
    void stopEndsTheTurn();

private:
    QTemporaryDir m_dir;
    QImage m_photo; // 10000 x 10000
    QString m_jpeg; // the photo at quality 90
};

void TestStops::initTestCase()
{
    configureImageLimits();
    QVERIFY(m_dir.isValid());
    m_photo = pictra::test::noisyPhoto(10000, 10000);
    QVERIFY(!m_photo.isNull());
    m_jpeg = m_dir.filePath(QStringLiteral("photo.jpg"));
    QVERIFY(saveImage(m_photo, m_jpeg, 90).ok());
}

void TestStops::stopEndsTheJob_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<int>("stopAt"); // percent
    for (const char *job : {"load", "save", "cut"}) {
        QTest::addRow("%s, early", job) << QString::fromLatin1(job) << 5;
        QTest::addRow("%s, half way", job) << QString::fromLatin1(job) << 50;
    }
}

void TestStops::stopEndsTheJob()
{
    QFETCH(QString, job);
    QFETCH(int, stopAt);
    FileControl control;
    const StopToken stop = control.newJob();
    qint64 cpuAtStop = -1;
    int lastPercent = -1;
    control.onProgress = [&](int percent) {
        lastPercent = percent;
        if (cpuAtStop < 0 && percent >= stopAt) {
            cpuAtStop = processCpuMs();
            control.requestAbort();
        }
    };
    bool stopped = false;
    if (job == u"load") {
        const Result<QImage> loaded = control.load(m_jpeg, stop);
        stopped = !loaded && loaded.failure().reason == u"aborted";
    } else if (job == u"save") {
        const QString path = m_dir.filePath(QStringLiteral("saved.jpg"));
        const Result<void> saved = control.save(m_photo, path, 75, stop);
        stopped = !saved && saved.failure().reason == u"aborted" && !QFile::exists(path);
    } else {
        std::vector<FileControl::Cut> cuts;
        for (int i = 0; i < 5; ++i)
            cuts.push_back({{500 * i, 9000, 9000, 500 * i},
                            {0, 0, 9500, 9500},
                            m_dir.filePath(QStringLiteral("%1.jpg").arg(QChar(u'A' + i)))});
        stopped = control.saveCuts(m_photo, cuts, 75, stop) == FileControl::CutsEnd::Aborted;
        for (const auto &cut : cuts)
            QVERIFY(!QFile::exists(cut.path));
    }
    const qint64 workMs = processCpuMs() - cpuAtStop;
    QVERIFY2(cpuAtStop >= 0, qPrintable(QString::number(lastPercent)));
    QVERIFY(stopped);
    QVERIFY(lastPercent < 100);
    qInfo("%s stopped at %d %%: %lld ms of CPU after the stop", qPrintable(job), stopAt, workMs);
    QVERIFY2(workMs < 100 * workerThreads(), qPrintable(QString::number(workMs)));
}

void TestStops::stopEndsTheTurn_data()
{
    QTest::addColumn<int>("angle"); // hundredths of a degree
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("shared"); // another holder keeps the photo's pixels
    QTest::addColumn<int>("stopAt"); // percent of the result's bands asked
    QTest::newRow("turn, early") << 700 << false << false << 5;
    QTest::newRow("turn, half way") << 700 << false << false << 50;
    QTest::newRow("turn in place, early") << 700 << true << false << 5;
    QTest::newRow("turn in place, half way") << 700 << true << false << 50;
    QTest::newRow("turn in place of a shared photo, half way") << -1250 << true << true << 50;
    QTest::newRow("quarter turn, half way") << 9000 << false << false << 50;
}

void TestStops::stopEndsTheTurn()
{
    QFETCH(int, angle);
    QFETCH(bool, inPlace);
    QFETCH(bool, shared);
    QFETCH(int, stopAt);
    // A 7 degree turn of 10000 x 10000 has about 11100 rows, in bands of 32; a quarter
    // turn checks every 64 rows.
    const int asks = angle % 9000 == 0 ? 10000 / 64 : 11100 / 32;
    std::atomic<int> asked = 0;
    std::atomic<qint64> cpuAtStop = -1;
    const auto stopped = [&] {
        if (++asked < asks * stopAt / 100)
            return false;
        qint64 none = -1;
        cpuAtStop.compare_exchange_strong(none, processCpuMs());
        return true;
    };
    QString reason;
    qint64 workMs = 0;
    if (inPlace) {
        // The photo alone in pixel memory gives its passed rows back; a copy shows it.
        QImage photo = shared ? m_photo : inPixelMemory(m_photo.copy());
        const QImage before = shared ? QImage() : m_photo;
        const Result<void> turned = rotateInPlace(photo, angle, kWhite, stopped);
        workMs = processCpuMs() - cpuAtStop;
        QVERIFY(!turned);
        reason = turned.failure().reason;
        // The photo as it was, or none once rows had gone: never a part of one.
        if (shared)
            QCOMPARE(photo, m_photo);
        else if (!photo.isNull())
            QCOMPARE(photo, before);
        qInfo("photo %s", photo.isNull() ? "gone" : "kept");
    } else {
        const Result<QImage> turned = rotate(m_photo, angle, kWhite, stopped);
        workMs = processCpuMs() - cpuAtStop;
        QVERIFY(!turned);
        reason = turned.failure().reason;
    }
    QVERIFY2(cpuAtStop >= 0, qPrintable(QString::number(asked)));
    QCOMPARE(reason, QStringLiteral("aborted"));
    qInfo("turn stopped at %d %%: %lld ms of CPU after the stop", stopAt, workMs);
    QVERIFY2(workMs < 100 * workerThreads(), qPrintable(QString::number(workMs)));
}

QTEST_GUILESS_MAIN(TestStops)
#include "test_stops.moc"
