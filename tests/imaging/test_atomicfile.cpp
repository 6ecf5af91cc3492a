// The atomic file writer: a write, sync or rename that fails is a failure and leaves the
// old file; a rename is followed by a sync of its folder; only plain files are replaced.
#include "imaging/atomicfile.h"
#include "imaging/files.h"

#include "testenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace pictra::imaging;
using namespace pictra::imaging::detail;
using pictra::test::readAll;
using pictra::test::writeAll;

namespace {

// What the replaced calls saw, in order: "write", "fsync file", "fsync folder", "rename".
QStringList events;
QString failing; // the call that fails, by the name above ("" for none)

ssize_t recordingWrite(int fd, const void *data, size_t size)
{
    events << QStringLiteral("write");
    if (failing == u"write") {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}

int recordingFsync(int fd)
{
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    const QString name = folder ? QStringLiteral("fsync folder") : QStringLiteral("fsync file");
    events << name;
    if (failing == name) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

int recordingFallocate(int fd, off_t offset, off_t length)
{
    events << QStringLiteral("fallocate");
    if (failing == u"fallocate")
        return ENOSPC;
    return ::fallocate(fd, 0, offset, length) == 0 ? 0 : errno;
}

int recordingRename(const char *from, const char *to)
{
    events << QStringLiteral("rename");
    if (failing == u"rename") {
        errno = EXDEV;
        return -1;
    }
    return ::rename(from, to);
}

// Installs the recording calls for one test and puts the real ones back.
struct RecordedCalls
{
    FileCalls saved = fileCalls();
    RecordedCalls()
    {
        events.clear();
        failing.clear();
        fileCalls() = FileCalls{recordingWrite, recordingFsync, recordingRename, recordingFallocate};
    }
    ~RecordedCalls() { fileCalls() = saved; }
};

} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    void init() { m_dir.emplace(); }
    void cleanup() { m_dir.reset(); }

    void failedCallKeepsOldFile_data();
    void failedCallKeepsOldFile();
    void folderSyncedAfterRename();
    void fullDiskRefusedBeforeWriting_data();
    void fullDiskRefusedBeforeWriting();
    void fiveSizesSyncTheirFolderOnce();
    void refusesWhatIsNotAPlainFile_data();
    void refusesWhatIsNotAPlainFile();
    void linkToPlainFileReplacesTarget();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    QStringList entries() const
    {
        return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    std::optional<QTemporaryDir> m_dir;
};

void TestAtomicFile::failedCallKeepsOldFile_data()
{
    QTest::addColumn<QString>("call");
    QTest::newRow("write") << "write";
    QTest::newRow("fsync") << "fsync file";
    QTest::newRow("rename") << "rename";
}

void TestAtomicFile::failedCallKeepsOldFile()
{
    QFETCH(QString, call);
    const QString file = path(QStringLiteral("settings.json"));
    QVERIFY(writeAll(file, "old bytes\n"));
    RecordedCalls calls;
    failing = call;

    AtomicFile out(file);
    QVERIFY(out.open());
    const bool done = out.write("new bytes, longer than the old\n", 31) && out.commit();
    QVERIFY(!done);
    QVERIFY(events.contains(call));
    QVERIFY2(!out.errorString().isEmpty(), "a failure without a reason");
    QCOMPARE(readAll(file), QByteArray("old bytes\n"));
    QCOMPARE(entries(), QStringList{QStringLiteral("settings.json")});
}

void TestAtomicFile::folderSyncedAfterRename()
{
    const QString file = path(QStringLiteral("a.txt"));
    QVERIFY(writeAll(file, "old"));
    RecordedCalls calls;
    AtomicFile out(file);
    QVERIFY(out.open());
    QVERIFY(out.write("new", 3));
    QVERIFY(out.commit());
    QCOMPARE(events, (QStringList{QStringLiteral("write"), QStringLiteral("fsync file"), QStringLiteral("rename"),
                                  QStringLiteral("fsync folder")}));
    QCOMPARE(readAll(file), QByteArray("new"));
}

void TestAtomicFile::fullDiskRefusedBeforeWriting_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("bmp") << "work.bmp";
    QTest::newRow("tiff") << "work.tif";
    QTest::newRow("png") << "work.png";
}

// The disk has no room for the encoded file: the save fails at once, saying so, and not
// one byte is written.
void TestAtomicFile::fullDiskRefusedBeforeWriting()
{
    QFETCH(QString, name);
    const QString file = path(name);
    QVERIFY(writeAll(file, "old"));
    RecordedCalls calls;
    failing = QStringLiteral("fallocate");
    const Result<void> saved = saveImage(pictra::test::noisyPhoto(300, 200), file, 100);
    QVERIFY(!saved.ok());
    QVERIFY2(saved.failure().reason.contains(QStringLiteral("free space")), qPrintable(saved.failure().reason));
    QVERIFY(events.contains(QStringLiteral("fallocate")));
    QVERIFY(!events.contains(QStringLiteral("write")));
    QCOMPARE(readAll(file), QByteArray("old"));
    QCOMPARE(entries(), QStringList{name});
}

void TestAtomicFile::fiveSizesSyncTheirFolderOnce()
{
    QImage photo(64, 64, QImage::Format_RGB32);
    photo.fill(Qt::gray);
    std::vector<FileControl::Cut> cuts;
    for (const char *name : {"Aa.jpg", "Ba.jpg", "Ca.png", "Da.jpg", "Ea.jpg"})
        cuts.push_back({{0, 32, 32, 0}, {0, 0, 32, 32}, path(QLatin1String(name))});
    RecordedCalls calls;
    FileControl control;
    QCOMPARE(control.saveCuts(photo, cuts, 90), FileControl::CutsEnd::Saved);
    QCOMPARE(events.count(QStringLiteral("rename")), 5);
    QCOMPARE(events.count(QStringLiteral("fsync folder")), 1);
    QCOMPARE(events.last(), QStringLiteral("fsync folder"));
}

void TestAtomicFile::refusesWhatIsNotAPlainFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("socket") << "socket";
    QTest::newRow("link to a device") << "device link";
    QTest::newRow("folder") << "folder";
}

void TestAtomicFile::refusesWhatIsNotAPlainFile()
{
    QFETCH(QString, kind);
    const QString target = path(QStringLiteral("out.jpg"));
    const QByteArray name = QFile::encodeName(target);
    if (kind == u"fifo") {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == u"socket") {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else if (kind == u"device link") {
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), target));
    } else {
        QVERIFY(QDir().mkdir(target));
    }
    struct stat before;
    QCOMPARE(::stat(name.constData(), &before), 0);

    AtomicFile out(target);
    const bool done = out.open() && out.write("x", 1) && out.commit();
    QVERIFY(!done);
    QVERIFY(!out.errorString().isEmpty());
    struct stat after;
    QCOMPARE(::stat(name.constData(), &after), 0);
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(entries(), QStringList{QStringLiteral("out.jpg")});
}

void TestAtomicFile::linkToPlainFileReplacesTarget()
{
    const QString target = path(QStringLiteral("real.json"));
    const QString link = path(QStringLiteral("settings.json"));
    QVERIFY(writeAll(target, "old"));
    QVERIFY(QFile::link(target, link));
    AtomicFile out(link);
    QVERIFY(out.open());
    QVERIFY(out.write("new", 3));
    QVERIFY(out.commit());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(readAll(target), QByteArray("new"));
}

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "test_atomicfile.moc"
