#include "app/settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>

#include "imaging/atomicfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pictra {

namespace {

// A write waits this long for another running copy before it fails; a write on the
// user-interface thread waits only kGuiLockWait, then is queued and retried off it.
constexpr auto kLockWait = std::chrono::seconds(20);
constexpr auto kGuiLockWait = std::chrono::milliseconds(300);
// Between two tries of a taken lock, a random pause of 1 ms up to this.
constexpr int kLockPollMaxMs = 4;
// After its own write this copy leaves the lock free this long, so that a copy writing
// in a tight loop cannot keep the others out.
constexpr auto kLockCourtesy = std::chrono::milliseconds(8);
// A settings file above this is not read: real ones are a few kilobytes.
constexpr qint64 kMaxFileBytes = qint64(16) << 20;

std::atomic<std::chrono::steady_clock::rep> lastRelease{0};
std::atomic<std::uint64_t> fileReads{0};

// Takes lock within wait, by tries a millisecond apart (a plain mutex: timed locks are
// unseen by the thread checker).
bool lockWithin(std::unique_lock<std::mutex> &lock, std::chrono::steady_clock::duration wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The settings folder locked with flock, which the system lets go of when its holder
// ends however it ends: a killed copy leaves nothing that keeps the others out.
class FolderLock
{
public:
    explicit FolderLock(const QString &folder)
        : m_fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {}
    ~FolderLock()
    {
        if (m_fd >= 0) {
            if (m_locked) {
                ::flock(m_fd, LOCK_UN);
                lastRelease = std::chrono::steady_clock::now().time_since_epoch().count();
            }
            ::close(m_fd);
        }
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // Short polls with random pauses, so that a waiter does not lose against a copy that
    // writes often.
    bool take(std::chrono::steady_clock::duration wait)
    {
        if (m_fd < 0)
            return false;
        const auto courtesyEnd =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastRelease.load()))
            + kLockCourtesy;
        if (std::chrono::steady_clock::now() < courtesyEnd)
            std::this_thread::sleep_until(courtesyEnd);
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                return m_locked = true;
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(
                std::chrono::microseconds(1000 + QRandomGenerator::global()->bounded(kLockPollMaxMs * 1000)));
        }
    }

private:
    int m_fd;
    bool m_locked = false;
};

// Unreadable: the file does not parse, or is too large. NotPlain: a FIFO, device,
// folder or a link to one, or a link to nothing. Unopenable: a plain file that cannot
// be read.
enum class FileState { Missing, Parsed, Unreadable, NotPlain, Unopenable };

struct Loaded
{
    FileState state = FileState::Missing;
    QJsonObject root;
};

// Opened as photos are: without waiting (a FIFO would block the open), plain files only,
// and no more than kMaxFileBytes read.
Loaded loadFile(const QString &path)
{
    Loaded result;
    const QByteArray name = QFile::encodeName(path);
    struct stat entry;
    if (::lstat(name.constData(), &entry) != 0)
        return result;
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        result.state = errno == ENOENT || errno == ELOOP ? FileState::NotPlain : FileState::Unopenable;
        return result;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.state = FileState::NotPlain;
        return result;
    }
    if (info.st_size > kMaxFileBytes) {
        ::close(fd);
        result.state = FileState::Unreadable;
        return result;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        result.state = FileState::Unopenable;
        return result;
    }
    // In pieces, so that a small file does not cost a buffer of the limit's size.
    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size) + 1);
    while (bytes.size() <= kMaxFileBytes) {
        const QByteArray piece = file.read(std::min<qint64>(qint64(64) << 10, kMaxFileBytes + 1 - bytes.size()));
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (bytes.size() > kMaxFileBytes || error.error != QJsonParseError::NoError || !doc.isObject()) {
        result.state = FileState::Unreadable;
        return result;
    }
    result.state = FileState::Parsed;
    result.root = doc.object();
    return result;
}

// Renames an unusable file (or the link or FIFO under its name) aside, so that the next
// write never replaces it unseen.
bool setAside(const QString &path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    return ::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0;
}

bool writeAtomically(const QString &path, const QByteArray &bytes)
{
    imaging::detail::AtomicFile out(path);
    return out.open() && out.write(bytes.constData(), bytes.size()) && out.commit();
}

std::unique_ptr<SettingsStore> &storeSlot()
{
    static std::unique_ptr<SettingsStore> store;
    return store;
}

} // namespace

SettingsStore::SettingsStore(QString filePath)
    : m_filePath(std::move(filePath))
{}

SettingsStore::~SettingsStore()
{
    if (m_flusher.joinable())
        m_flusher.join();
}

QString SettingsSnapshot::read(const QString &section, const QString &key, const QString &defaultValue) const
{
    const QJsonValue value = m_root.value(section).toObject().value(key);
    return value.isString() ? value.toString() : defaultValue;
}

QString SettingsSnapshot::value(const QString &section, const QString &key) const
{
    return read(section, key, kNotSet);
}

QString SettingsStore::read(const QString &section, const QString &key, const QString &defaultValue) const
{
    {
        // A queued write is what the store holds, though not yet on disk.
        const std::lock_guard<std::mutex> guard(m_pendingMutex);
        for (auto it = m_pending.crbegin(); it != m_pending.crend(); ++it) {
            if (it->section == section && it->key == key)
                return it->value;
        }
    }
    ++fileReads;
    const Loaded loaded = loadFile(m_filePath);
    const QJsonValue value = loaded.root.value(section).toObject().value(key);
    return value.isString() ? value.toString() : defaultValue;
}

SettingsSnapshot SettingsStore::snapshot() const
{
    SettingsSnapshot taken;
    ++fileReads;
    taken.m_root = loadFile(m_filePath).root;
    // Queued writes are what the store holds, though not yet on disk; in their order.
    const std::lock_guard<std::mutex> guard(m_pendingMutex);
    for (const Pending &p : m_pending) {
        QJsonObject sectionObject = taken.m_root.value(p.section).toObject();
        sectionObject.insert(p.key, p.value);
        taken.m_root.insert(p.section, sectionObject);
    }
    return taken;
}

bool SettingsStore::write(const QString &section, const QString &key, const QString &value)
{
    const bool gui = onGuiThread();
    const auto wait =
        gui ? std::chrono::steady_clock::duration(kGuiLockWait) : std::chrono::steady_clock::duration(kLockWait);
    const Pending written{section, key, value};
    std::unique_lock<std::mutex> writing(m_writeMutex, std::defer_lock);
    if (lockWithin(writing, wait)) {
        // Queued values go first, so that the order of writes is kept.
        std::vector<Pending> values = queued();
        const std::size_t before = values.size();
        values.push_back(written);
        switch (store(values, wait)) {
        case Stored::Yes:
            dropQueued(before);
            return true;
        case Stored::No:
            return false;
        case Stored::LockBusy:
            if (!gui)
                return false;
            break;
        }
    } else if (!gui) {
        return false;
    }
    // Another copy holds the lock: the value is kept and written off this thread.
    {
        const std::lock_guard<std::mutex> guard(m_pendingMutex);
        m_pending.push_back(written);
    }
    if (writing.owns_lock())
        writing.unlock();
    startFlusher();
    if (m_delayNotice)
        m_delayNotice();
    return true;
}

std::vector<SettingsStore::Pending> SettingsStore::queued() const
{
    const std::lock_guard<std::mutex> guard(m_pendingMutex);
    return m_pending;
}

void SettingsStore::dropQueued(std::size_t count)
{
    // Values queued meanwhile came after these.
    const std::lock_guard<std::mutex> guard(m_pendingMutex);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(std::min(count, m_pending.size())));
}

bool SettingsStore::hasPending() const
{
    const std::lock_guard<std::mutex> guard(m_pendingMutex);
    return !m_pending.empty();
}

void SettingsStore::startFlusher()
{
    const std::lock_guard<std::mutex> guard(m_pendingMutex);
    if (m_flushing)
        return;
    if (m_flusher.joinable())
        m_flusher.join();
    m_flushing = true;
    m_flusher = std::thread([this] {
        for (;;) {
            bool stored = true;
            {
                const std::lock_guard<std::mutex> writing(m_writeMutex);
                const std::vector<Pending> values = queued();
                stored = values.empty() || store(values, kLockWait) == Stored::Yes;
                if (stored)
                    dropQueued(values.size());
            }
            // Not stored: the values stay queued for the next write.
            const std::lock_guard<std::mutex> queue(m_pendingMutex);
            if (!stored || m_pending.empty()) {
                m_flushing = false;
                return;
            }
        }
    });
}

SettingsStore::Stored SettingsStore::store(const std::vector<Pending> &values, std::chrono::steady_clock::duration wait)
{
    const QFileInfo info(m_filePath);
    if (!QDir().mkpath(info.absolutePath()))
        return Stored::No;
    FolderLock lock(info.absolutePath());
    if (!lock.take(wait))
        return Stored::LockBusy;

    // Re-read under the lock so that a second running copy's values survive.
    Loaded loaded = loadFile(m_filePath);
    if (loaded.state == FileState::Unopenable)
        return Stored::No;
    if ((loaded.state == FileState::Unreadable || loaded.state == FileState::NotPlain) && !setAside(m_filePath))
        return Stored::No;

    for (const Pending &p : values) {
        QJsonObject sectionObject = loaded.root.value(p.section).toObject();
        sectionObject.insert(p.key, p.value);
        loaded.root.insert(p.section, sectionObject);
    }
    return writeAtomically(m_filePath, QJsonDocument(loaded.root).toJson(QJsonDocument::Indented)) ? Stored::Yes
                                                                                                   : Stored::No;
}

QString SettingsStore::defaultFilePath()
{
#ifdef Q_OS_WIN
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir::toNativeSeparators(base + QStringLiteral("/snapka2/settings.json"));
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/snapka2/settings.json");
#endif
}

SettingsStore &settingsStore()
{
    auto &store = storeSlot();
    if (!store)
        store = std::make_unique<SettingsStore>(SettingsStore::defaultFilePath());
    return *store;
}

void setSettingsFile(const QString &filePath)
{
    std::function<void()> notice = storeSlot() ? storeSlot()->delayNotice() : std::function<void()>();
    storeSlot() = std::make_unique<SettingsStore>(filePath);
    storeSlot()->setDelayNotice(std::move(notice));
}

std::uint64_t settingsFileReads()
{
    return fileReads.load();
}

SettingsSnapshot read_settings()
{
    return settingsStore().snapshot();
}

QString read_setting(const QString &section, const QString &key)
{
    return settingsStore().read(section, key, kNotSet);
}

bool write_setting(const QString &section, const QString &key, const QString &value)
{
    return settingsStore().write(section, key, value);
}

QString displayedName(const QString &storedName)
{
    return storedName == kNotSet ? kNameNotSet : storedName;
}

} // namespace pictra
