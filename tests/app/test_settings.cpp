#include "app/paths.h"
#include "app/settings.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "imaging/files.h"

using namespace pictra;

namespace {

using pictra::test::readAll;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Limits the size of any file this process writes, as a full disk would.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// A second copy of the program holding the settings folder's lock: a child process that
// takes it, says so, and holds it until it is killed or holdMs has passed.
class LockHolder
{
public:
    LockHolder(const QString &folder, int holdMs)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        std::fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::usleep(useconds_t(holdMs) * 1000);
            _exit(0);
        }
        char ok = 'n';
        if (m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y')
            m_locked = true;
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~LockHolder() { end(SIGKILL); }

    bool locked() const { return m_locked; }
    // Ends the holder (a kill, as a crash would) and reaps it.
    void end(int signal)
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, signal);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void keysAreStoredVerbatim_data();
    void keysAreStoredVerbatim();
    void missingValuesReadAsSentinel();
    void displayedName_data();
    void displayedName();
    void storedInTheUserConfigurationFolder();
    void secondCopysValuesSurvive();
    void failedWriteKeepsTheOldFile();
    void unwritableLocationIsReported();
    void unparsableFileIsSetAside_data();
    void unparsableFileIsSetAside();
    void contendedWritesAllSucceed();
    void goldenFileReadAndWrittenBackByteForByte();
    void lockLeftByAKillKeepsNoWriteOut_data();
    void lockLeftByAKillKeepsNoWriteOut();
    void heldLockQueuesTheWriteOffTheGuiThread();
    void fileThatIsNotPlainIsSetAside_data();
    void fileThatIsNotPlainIsSetAside();

    void folderPaths();
    void homeFromUserDatabase_data();
    void homeFromUserDatabase();
    void titleOf_data();
    void titleOf();
    void storedTitleStaysInItsFolder_data();
    void storedTitleStaysInItsFolder();
    void leftoversOfKilledWritesRemoved();
};

void TestSettings::keysAreStoredVerbatim_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("windows path") << QStringLiteral("c:\\photo2\\img001.jpg") << QStringLiteral("山田 太郎");
    QTest::newRow("posix path") << QStringLiteral("/home/user/photo2/写真 1.JPG") << QStringLiteral("花子");
    QTest::newRow("slash and backslash") << QStringLiteral("a/b\\c//d") << QStringLiteral("x");
    QTest::newRow("colon only") << QStringLiteral(":") << QStringLiteral(":");
    QTest::newRow("spaces") << QStringLiteral("  key with  spaces ") << QStringLiteral("　全角スペース　");
    QTest::newRow("group-like") << QStringLiteral("album/title") << QStringLiteral("not a group");
    QTest::newRow("quotes and braces") << QStringLiteral("\"{}[]\"") << QStringLiteral("\\\"");
    QTest::newRow("empty key") << QString() << QStringLiteral("empty key value");
    QTest::newRow("empty value") << QStringLiteral("k") << QString();
}

void TestSettings::keysAreStoredVerbatim()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    test::TestEnvironment env;
    QVERIFY(write_setting(kSectionAlbumData, key, value));
    QCOMPARE(read_setting(kSectionAlbumData, key), value);
    // A fresh store on the same file sees the same value: it is on disk, not cached.
    SettingsStore again(env.settingsFile());
    QCOMPARE(again.read(kSectionAlbumData, key, kNotSet), value);
    // Neighbouring keys are untouched.
    QCOMPARE(read_setting(kSectionAlbumData, key + QStringLiteral("x")), kNotSet);
    QCOMPARE(read_setting(kSectionAlbum, key), kNotSet);
}

void TestSettings::missingValuesReadAsSentinel()
{
    test::TestEnvironment env;
    QVERIFY(!QFile::exists(env.settingsFile()));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("ERR"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("img001.jpg")));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("file")), QStringLiteral("ERR"));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("TITLE")), QStringLiteral("ERR"));
    QCOMPARE(read_setting(QStringLiteral("Album"), QStringLiteral("title")), QStringLiteral("ERR"));

    // A value that is not text (a hand-edited file) counts as not set.
    QVERIFY(writeFile(env.settingsFile(), R"({"album": {"head": 85, "title": "a.jpg"}})"));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("head")), QStringLiteral("ERR"));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("a.jpg"));
}

void TestSettings::displayedName_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("not set") << QString() << QStringLiteral("未設定");
    QTest::newRow("stored ERR") << QStringLiteral("ERR") << QStringLiteral("未設定");
    QTest::newRow("lower-case err") << QStringLiteral("err") << QStringLiteral("err");
    QTest::newRow("empty name") << QStringLiteral("") << QStringLiteral("");
    QTest::newRow("name") << QStringLiteral("鈴木 一郎") << QStringLiteral("鈴木 一郎");
}

void TestSettings::displayedName()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    test::TestEnvironment env;
    const QString key = working_image_path(QStringLiteral("img001.jpg"));
    if (!stored.isNull())
        QVERIFY(write_setting(kSectionAlbumData, key, stored));
    QCOMPARE(pictra::displayedName(read_setting(kSectionAlbumData, key)), shown);
}

void TestSettings::storedInTheUserConfigurationFolder()
{
    test::TestEnvironment env;
    QCOMPARE(SettingsStore::defaultFilePath(), env.home() + QStringLiteral("/.config/snapka2/settings.json"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/x/y.jpg")));
    QVERIFY(QFile::exists(env.home() + QStringLiteral("/.config/snapka2/settings.json")));
    QVERIFY(!QFile::exists(env.home() + QStringLiteral("/.config/snapka2/settings.json.lock")));
}

void TestSettings::secondCopysValuesSurvive()
{
    test::TestEnvironment env;
    SettingsStore first(env.settingsFile());
    SettingsStore second(env.settingsFile());
    QVERIFY(first.write(kSectionAlbum, QStringLiteral("head"), QStringLiteral("85")));
    QVERIFY(second.write(kSectionAlbum, QStringLiteral("hana"), QStringLiteral("301")));
    QVERIFY(first.write(kSectionAlbumData, QStringLiteral("k"), QStringLiteral("v")));
    QCOMPARE(second.read(kSectionAlbum, QStringLiteral("head"), kNotSet), QStringLiteral("85"));
    QCOMPARE(first.read(kSectionAlbum, QStringLiteral("hana"), kNotSet), QStringLiteral("301"));
    QCOMPARE(second.read(kSectionAlbumData, QStringLiteral("k"), kNotSet), QStringLiteral("v"));
}

void TestSettings::failedWriteKeepsTheOldFile()
{
    test::TestEnvironment env;
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("old.jpg")));
    const QByteArray before = readAll(env.settingsFile());
    QVERIFY(!before.isEmpty());

    bool written = true;
    {
        // Room for the old file's size but not for the new, longer one: short writes.
        FileSizeLimit limit(rlim_t(before.size()) + 8);
        written = write_setting(kSectionAlbumData, QStringLiteral("/a/long/key/") + QString(200, u'x'),
                                QStringLiteral("名前"));
    }
    QVERIFY(!written);
    QCOMPARE(readAll(env.settingsFile()), before);
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("old.jpg"));
    // No temporary file is left beside it.
    const QStringList left = QDir(QFileInfo(env.settingsFile()).absolutePath()).entryList(QDir::Files);
    QCOMPARE(left, QStringList{QStringLiteral("settings.json")});
    // And the next write works.
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/p/new.jpg")));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("file")), QStringLiteral("/p/new.jpg"));
}

void TestSettings::unwritableLocationIsReported()
{
    test::TestEnvironment env;
    // The configuration folder's place is taken by a plain file.
    QVERIFY(writeFile(env.home() + QStringLiteral("/blocked"), "a file, not a folder"));
    SettingsStore store(env.home() + QStringLiteral("/blocked/snapka2/settings.json"));
    QVERIFY(!store.write(kSectionAlbum, QStringLiteral("title"), QStringLiteral("a.jpg")));
    QCOMPARE(store.read(kSectionAlbum, QStringLiteral("title"), kNotSet), kNotSet);
    QCOMPARE(readAll(env.home() + QStringLiteral("/blocked")), QByteArray("a file, not a folder"));
}

void TestSettings::unparsableFileIsSetAside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("truncated") << QByteArray(R"({"album": {"title": "img0)");
    QTest::newRow("nul bytes") << QByteArray(64, '\0');
    QTest::newRow("not json") << QByteArray("[album]\ntitle=img001.jpg\n");
    QTest::newRow("json array") << QByteArray(R"(["album"])");
    QTest::newRow("empty file") << QByteArray();
}

void TestSettings::unparsableFileIsSetAside()
{
    QFETCH(QByteArray, content);
    test::TestEnvironment env;
    QVERIFY(writeFile(env.settingsFile(), content));

    // Every value reads as not set; reading changes nothing on disk.
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), kNotSet);
    QCOMPARE(readAll(env.settingsFile()), content);

    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("new.jpg")));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("new.jpg"));

    const QDir folder(QFileInfo(env.settingsFile()).absolutePath());
    const QStringList aside = folder.entryList({QStringLiteral("settings.json.unreadable-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(readAll(folder.filePath(aside.first())), content);

    // A second write does not set the good file aside.
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/p/new.jpg")));
    QCOMPARE(folder.entryList({QStringLiteral("settings.json.unreadable-*")}, QDir::Files).size(), 1);
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("new.jpg"));
}

void TestSettings::folderPaths()
{
    test::TestEnvironment env;
    QCOMPARE(photoFolder(), env.home() + QStringLiteral("/photo"));
    QCOMPARE(workingFolder(), env.home() + QStringLiteral("/photo2"));
    QCOMPARE(working_image_path(QStringLiteral("img001.jpg")), env.home() + QStringLiteral("/photo2/img001.jpg"));
    QCOMPARE(working_image_path(kNotSet), env.home() + QStringLiteral("/photo2/ERR"));
    QCOMPARE(size_image_path(u'A', QStringLiteral("img001.jpg")), env.home() + QStringLiteral("/photo/Aimg001.jpg"));
    QCOMPARE(size_image_path(u'E', QStringLiteral("写真.PNG")), env.home() + QStringLiteral("/photo/E写真.PNG"));
}

void TestSettings::homeFromUserDatabase_data()
{
    QTest::addColumn<bool>("homeSet");
    QTest::addColumn<QByteArray>("home"); // HOME's value when set
    QTest::addColumn<QByteArray>("database"); // the user database's home ("" for none)
    QTest::addColumn<bool>("starts");
    QTest::addColumn<QString>("photo"); // the size-image folder then

    QTest::newRow("unset") << false << QByteArray() << QByteArray("/srv/users/hanako") << true
                           << "/srv/users/hanako/photo";
    QTest::newRow("empty") << true << QByteArray() << QByteArray("/srv/users/hanako") << true
                           << "/srv/users/hanako/photo";
    QTest::newRow("set") << true << QByteArray("/home/taro") << QByteArray("/srv/users/hanako") << true
                         << "/home/taro/photo";
    QTest::newRow("unset, none in the database") << false << QByteArray() << QByteArray() << false << "";
    QTest::newRow("unset, relative in the database") << false << QByteArray() << QByteArray("users/x") << false << "";
}

namespace {
QByteArray databaseHome;
std::optional<QByteArray> fakeDatabase()
{
    return databaseHome.isEmpty() ? std::nullopt : std::optional<QByteArray>(databaseHome);
}
} // namespace

void TestSettings::homeFromUserDatabase()
{
    QFETCH(bool, homeSet);
    QFETCH(QByteArray, home);
    QFETCH(QByteArray, database);
    QFETCH(bool, starts);
    QFETCH(QString, photo);
    test::TestEnvironment env; // puts HOME and XDG_CONFIG_HOME back
    qunsetenv("XDG_CONFIG_HOME");
    if (homeSet)
        qputenv("HOME", home);
    else
        qunsetenv("HOME");
    databaseHome = database;

    QString why;
    QCOMPARE(ensureHomeFolder(&why, fakeDatabase), starts);
    if (!starts) {
        QVERIFY(why.contains(QStringLiteral("ホームフォルダ")));
        QVERIFY(qgetenv("HOME").isEmpty());
        return;
    }
    QVERIFY(why.isEmpty());
    QCOMPARE(photoFolder(), photo);
    QCOMPARE(workingFolder(), photo + u'2');
    QCOMPARE(SettingsStore::defaultFilePath(), photo.chopped(6) + QStringLiteral("/.config/snapka2/settings.json"));
}

void TestSettings::titleOf_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("absolute") << QStringLiteral("/home/u/Pictures/img001.jpg") << QStringLiteral("img001.jpg");
    QTest::newRow("no separator") << QStringLiteral("img001.jpg") << QStringLiteral("img001.jpg");
    QTest::newRow("trailing separator") << QStringLiteral("/home/u/") << QString();
    QTest::newRow("japanese") << QStringLiteral("/写真/証明 写真.JPG") << QStringLiteral("証明 写真.JPG");
    QTest::newRow("no extension") << QStringLiteral("/a/b/photo") << QStringLiteral("photo");
#ifdef Q_OS_WIN
    QTest::newRow("backslash") << QStringLiteral("c:\\a\\img.jpg") << QStringLiteral("img.jpg");
#else
    // A backslash is an ordinary file-name character here.
    QTest::newRow("backslash") << QStringLiteral("/a/b\\c.jpg") << QStringLiteral("b\\c.jpg");
#endif
}

void TestSettings::titleOf()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(title_of(path), title);
}

void TestSettings::contendedWritesAllSucceed()
{
    // Three other copies write in tight loops while this one writes now and then, as a
    // user clicks: no write of any copy may fail.
    test::TestEnvironment env;
    const QString file = env.settingsFile();
    QDir().mkpath(QFileInfo(file).absolutePath());
    constexpr int kBusyCopies = 3;
    constexpr int kBusyMs = 6000;
    std::fflush(nullptr);
    QList<pid_t> children;
    for (int c = 0; c < kBusyCopies; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            SettingsStore store(file);
            QElapsedTimer timer;
            timer.start();
            int failures = 0;
            for (int i = 0; timer.elapsed() < kBusyMs; ++i) {
                if (!store.write(kSectionAlbumData, QStringLiteral("busy%1").arg(c), QString::number(i)))
                    ++failures;
            }
            _exit(qMin(failures, 100));
        }
        QVERIFY(pid > 0);
        children << pid;
    }
    SettingsStore mine(file);
    QElapsedTimer timer;
    timer.start();
    int writes = 0;
    while (timer.elapsed() < kBusyMs) {
        QTest::qSleep(150);
        QVERIFY2(mine.write(kSectionAlbum, QStringLiteral("head"), QString::number(writes)),
                 qPrintable(QStringLiteral("write %1 failed").arg(writes)));
        ++writes;
    }
    for (const pid_t pid : children) {
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    QCOMPARE(mine.read(kSectionAlbum, QStringLiteral("head"), kNotSet), QString::number(writes - 1));
    for (int c = 0; c < kBusyCopies; ++c)
        QVERIFY(mine.read(kSectionAlbumData, QStringLiteral("busy%1").arg(c), kNotSet) != kNotSet);
}

void TestSettings::goldenFileReadAndWrittenBackByteForByte()
{
    test::TestEnvironment env;
    const QByteArray golden = readAll(test::TestEnvironment::data(QStringLiteral("settings-golden.json")));
    QVERIFY(!golden.isEmpty());
    QVERIFY(writeFile(env.settingsFile(), golden));

    const QString album = QStringLiteral("album");
    const QString names = QStringLiteral("album_data");
    QCOMPARE(read_setting(album, QStringLiteral("title")), QStringLiteral("img001.jpg"));
    QCOMPARE(read_setting(album, QStringLiteral("file")), QStringLiteral("/home/user/写真/img001.jpg"));
    QCOMPARE(read_setting(album, QStringLiteral("head")), QStringLiteral("85"));
    QCOMPARE(read_setting(album, QStringLiteral("hana")), QStringLiteral("-3"));
    QCOMPARE(read_setting(album, QStringLiteral("ago")), QStringLiteral("412"));
    QCOMPARE(read_setting(names, QStringLiteral("/home/user/photo2/img001.jpg")), QStringLiteral("山田　太郎"));
    QCOMPARE(read_setting(names, QStringLiteral("/home/user/photo2/名前 空.jpg")), QStringLiteral(""));
    QCOMPARE(read_setting(names, QStringLiteral("/home/user/photo2/with \"quote\".png")), QStringLiteral("ERR"));
    QCOMPARE(read_setting(names, QStringLiteral("c:\\photo2\\old.jpg")), QStringLiteral("  佐藤 花子 "));

    // The same value written again, and a changed one changed back, give the same bytes.
    QVERIFY(write_setting(album, QStringLiteral("head"), QStringLiteral("85")));
    QCOMPARE(readAll(env.settingsFile()), golden);
    QVERIFY(write_setting(names, QStringLiteral("c:\\photo2\\old.jpg"), QStringLiteral("x")));
    QVERIFY(readAll(env.settingsFile()) != golden);
    QVERIFY(write_setting(names, QStringLiteral("c:\\photo2\\old.jpg"), QStringLiteral("  佐藤 花子 ")));
    QCOMPARE(readAll(env.settingsFile()), golden);
}

void TestSettings::lockLeftByAKillKeepsNoWriteOut_data()
{
    QTest::addColumn<bool>("emptyLockFile"); // what a killed older copy left
    QTest::addColumn<bool>("killedHolder");
    QTest::newRow("empty lock file") << true << false;
    QTest::newRow("holder killed") << false << true;
}

void TestSettings::lockLeftByAKillKeepsNoWriteOut()
{
    QFETCH(bool, emptyLockFile);
    QFETCH(bool, killedHolder);
    test::TestEnvironment env;
    const QString folder = QFileInfo(env.settingsFile()).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    if (emptyLockFile)
        QVERIFY(writeFile(env.settingsFile() + QStringLiteral(".lock"), QByteArray()));
    if (killedHolder) {
        LockHolder holder(folder, 60000);
        QVERIFY(holder.locked());
        holder.end(SIGKILL);
    }
    QElapsedTimer timer;
    timer.start();
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("a.jpg")));
    // Not the 20 s a lock file left behind used to cost.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    QVERIFY(!settingsStore().hasPending());
    QVERIFY(readAll(env.settingsFile()).contains("a.jpg"));
}

void TestSettings::heldLockQueuesTheWriteOffTheGuiThread()
{
    test::TestEnvironment env;
    const QString folder = QFileInfo(env.settingsFile()).absolutePath();
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("old.jpg")));
    int notices = 0;
    settingsStore().setDelayNotice([&] { ++notices; });

    LockHolder holder(folder, 3000);
    QVERIFY(holder.locked());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("new.jpg")));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), QStringLiteral("/p/new.jpg")));
    // Two waits of 300 ms at most, not the holder's 3 s.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
    QCOMPARE(notices, 2);
    QVERIFY(settingsStore().hasPending());
    // Reads give the queued values; the file still has the old ones.
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("new.jpg"));
    QVERIFY(readAll(env.settingsFile()).contains("old.jpg"));

    // Once the holder lets go, the thread writes them.
    QTRY_VERIFY_WITH_TIMEOUT(!settingsStore().hasPending(), 10000);
    SettingsStore fresh(env.settingsFile());
    QCOMPARE(fresh.read(kSectionAlbum, QStringLiteral("title"), kNotSet), QStringLiteral("new.jpg"));
    QCOMPARE(fresh.read(kSectionAlbum, QStringLiteral("file"), kNotSet), QStringLiteral("/p/new.jpg"));
    QCOMPARE(notices, 2);
}

void TestSettings::fileThatIsNotPlainIsSetAside_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero link";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("over 16 MB") << "large";
}

void TestSettings::fileThatIsNotPlainIsSetAside()
{
    QFETCH(QString, kind);
    test::TestEnvironment env;
    const QString file = env.settingsFile();
    const QString folder = QFileInfo(file).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    if (kind == u"fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    else if (kind == u"zero link")
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), file));
    else if (kind == u"dangling link")
        QVERIFY(QFile::link(env.home() + QStringLiteral("/gone/settings.json"), file));
    else if (kind == u"folder")
        QVERIFY(QDir().mkdir(file));
    else
        QVERIFY(writeFile(file, R"({"album": {"title": "big.jpg"}})" + QByteArray(17 << 20, ' ')));
    struct stat before;
    QCOMPARE(::lstat(QFile::encodeName(file).constData(), &before), 0);

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), kNotSet);
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));

    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("new.jpg")));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("new.jpg"));
    QVERIFY(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
    const QStringList aside = QDir(folder).entryList({QStringLiteral("settings.json.unreadable-*")},
                                                     QDir::AllEntries | QDir::System | QDir::Hidden);
    QCOMPARE(aside.size(), 1);
    struct stat moved;
    QCOMPARE(::lstat(QFile::encodeName(folder + u'/' + aside.first()).constData(), &moved), 0);
    QCOMPARE(moved.st_ino, before.st_ino);
    QCOMPARE(moved.st_mode, before.st_mode);
}

void TestSettings::storedTitleStaysInItsFolder_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << QStringLiteral("img001.jpg") << true;
    QTest::newRow("japanese with spaces") << QStringLiteral("証明 写真.JPG") << true;
    QTest::newRow("dots inside") << QStringLiteral("a..b.jpg") << true;
    QTest::newRow("leading dot") << QStringLiteral(".hidden.jpg") << true;
    QTest::newRow("climbs out") << QStringLiteral("../../../../elsewhere/victim.jpg") << false;
    QTest::newRow("climbs to the victim") << QStringLiteral("../elsewhere/victim.jpg") << false;
    QTest::newRow("absolute") << QStringLiteral("/tmp/victim.jpg") << false;
    QTest::newRow("sub-folder") << QStringLiteral("sub/img.jpg") << false;
    QTest::newRow("parent") << QStringLiteral("..") << false;
    QTest::newRow("self") << QStringLiteral(".") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("nul") << QStringLiteral("img.jpg") + QChar(0) + QStringLiteral("x") << false;
    QTest::newRow("line break") << QStringLiteral("img\n.jpg") << false;
    QTest::newRow("escape") << QStringLiteral("\x1b[2Jimg.jpg") << false;
    QTest::newRow("delete") << QStringLiteral("img\x7f.jpg") << false;
#ifdef Q_OS_WIN
    QTest::newRow("backslash") << QStringLiteral("..\\..\\victim.jpg") << false;
    QTest::newRow("drive") << QStringLiteral("d:victim.jpg") << false;
#else
    QTest::newRow("backslash") << QStringLiteral("a\\b.jpg") << true;
#endif
}

void TestSettings::storedTitleStaysInItsFolder()
{
    QFETCH(QString, title);
    QFETCH(bool, usable);
    test::TestEnvironment env;
    QVERIFY(QDir(env.home()).mkpath(QStringLiteral("photo")));
    QVERIFY(QDir(env.home()).mkpath(QStringLiteral("photo2")));
    // A file a climbing title reaches from either folder.
    const QString victim = env.home() + QStringLiteral("/elsewhere/victim.jpg");
    QVERIFY(writeFile(victim, "not a photo"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));

    const QString stored = read_setting(kSectionAlbum, QStringLiteral("title"));
    const QString expected = usable ? title : kNotSet;
    const QString working = working_image_path(stored);
    QCOMPARE(working, workingFolder() + QLatin1Char('/') + expected);
    QCOMPARE(size_image_path(u'C', stored), photoFolder() + QStringLiteral("/C") + expected);

    // What the windows write under the title lands in the two folders and nowhere else.
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(imaging::saveImage(image, working, 75).ok());
    for (const QChar code : kSizeCodes)
        QVERIFY(imaging::saveImage(image, size_image_path(code, stored), 75).ok());
    QCOMPARE(readAll(victim), QByteArray("not a photo"));
    QStringList written;
    QDirIterator it(env.home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(env.home()).relativeFilePath(it.next());
        if (!path.startsWith(QStringLiteral(".config/")) && path != QStringLiteral("elsewhere/victim.jpg"))
            written << path;
    }
    written.sort();
    QStringList expectedFiles{QStringLiteral("photo2/") + expected};
    for (const QChar code : kSizeCodes)
        expectedFiles << QStringLiteral("photo/") + code + expected;
    expectedFiles.sort();
    QCOMPARE(written, expectedFiles);
    QCOMPARE(usableTitle(title), usable);
}

void TestSettings::leftoversOfKilledWritesRemoved()
{
    test::TestEnvironment env;
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), QStringLiteral("a.jpg")));
    const QString settingsFolder = QFileInfo(env.settingsFile()).absolutePath();
    const QDateTime hourAgo = QDateTime::currentDateTime().addSecs(-3600);
    struct Entry
    {
        QString path;
        bool old;
        bool removed;
    };
    const QList<Entry> entries = {
        {photoFolder() + QStringLiteral("/.pictra-a1b2c3.tmp"), true, true},
        {workingFolder() + QStringLiteral("/.pictra-zz9900.tmp"), true, true},
        {settingsFolder + QStringLiteral("/.pictra-000000.tmp"), true, true},
        {settingsFolder + QStringLiteral("/settings.json.Ab3dE9"), true, true},
        // A second copy's write in progress.
        {workingFolder() + QStringLiteral("/.pictra-q1w2e3.tmp"), false, false},
        // Not ours, or not a leftover.
        {workingFolder() + QStringLiteral("/img001.jpg.Ab3dE9"), true, false},
        {workingFolder() + QStringLiteral("/.pictra-a1b2c3.tmp.jpg"), true, false},
        {workingFolder() + QStringLiteral("/.pictra-A1B2C3.tmp"), true, false},
        {photoFolder() + QStringLiteral("/.pictra-abc.tmp"), true, false},
        {settingsFolder + QStringLiteral("/settings.json"), true, false},
        {settingsFolder + QStringLiteral("/settings.json.unreadable-20260101-120000"), true, false},
        {env.home() + QStringLiteral("/.pictra-a1b2c3.tmp"), true, false},
    };
    for (const Entry &e : entries) {
        if (e.path.endsWith(QStringLiteral("/settings.json")))
            continue;
        QVERIFY(writeFile(e.path, "left"));
    }
    for (const Entry &e : entries) {
        QFile f(e.path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        if (e.old)
            QVERIFY(f.setFileTime(hourAgo, QFileDevice::FileModificationTime));
    }
    // A folder and a link with our name are left alone, and so is what the link points at.
    QVERIFY(QDir(photoFolder()).mkdir(QStringLiteral(".pictra-dddddd.tmp")));
    QVERIFY(QFile::link(env.home() + QStringLiteral("/.pictra-a1b2c3.tmp"),
                        workingFolder() + QStringLiteral("/.pictra-111111.tmp")));

    removeLeftoverFiles();
    for (const Entry &e : entries)
        QVERIFY2(QFileInfo::exists(e.path) != e.removed, qPrintable(e.path));
    QVERIFY(QFileInfo(photoFolder() + QStringLiteral("/.pictra-dddddd.tmp")).isDir());
    QVERIFY(QFileInfo(workingFolder() + QStringLiteral("/.pictra-111111.tmp")).isSymLink());
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("a.jpg"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
