#include "app/settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLockFile>
#include <QRandomGenerator>
#include <QStandardPaths>

#include "imaging/atomicfile.h"

#include <chrono>
#include <memory>
#include <thread>

namespace pictra {

namespace {

// A write waits this long for another running copy before it fails.
constexpr auto kLockWait = std::chrono::seconds(20);
// Between two tries of a taken lock, a random pause of 1 ms up to this.
constexpr int kLockPollMaxMs = 4;
// After its own write this copy leaves the lock free this long, so that a copy writing
// in a tight loop cannot keep the others out.
constexpr auto kLockCourtesy = std::chrono::milliseconds(8);

std::chrono::steady_clock::time_point &lastRelease()
{
    static std::chrono::steady_clock::time_point at;
    return at;
}

// Takes the lock by short polls with random pauses: QLockFile's own wait doubles its
// pause up to seconds, so a waiter loses against any copy that writes often.
bool takeLock(QLockFile &lock)
{
    const auto courtesyEnd = lastRelease() + kLockCourtesy;
    if (std::chrono::steady_clock::now() < courtesyEnd)
        std::this_thread::sleep_until(courtesyEnd);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (lock.tryLock(0))
            return true;
        if (lock.error() != QLockFile::LockFailedError || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(
            std::chrono::microseconds(1000 + QRandomGenerator::global()->bounded(kLockPollMaxMs * 1000)));
    }
}

// Unlocks on every way out of a write and starts the courtesy pause.
struct LockRelease
{
    QLockFile &lock;
    ~LockRelease()
    {
        lock.unlock();
        lastRelease() = std::chrono::steady_clock::now();
    }
};

// Unreadable: the file exists but does not parse. Unopenable: it exists but cannot be read.
enum class FileState { Missing, Parsed, Unreadable, Unopenable };

struct Loaded
{
    FileState state = FileState::Missing;
    QJsonObject root;
};

Loaded loadFile(const QString &path)
{
    Loaded result;
    QFile file(path);
    if (!file.exists())
        return result;
    if (!file.open(QIODevice::ReadOnly)) {
        result.state = FileState::Unopenable;
        return result;
    }
    const QByteArray bytes = file.readAll();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        result.state = FileState::Unreadable;
        return result;
    }
    result.state = FileState::Parsed;
    result.root = doc.object();
    return result;
}

// Renames an unparsable file aside so that the next write never replaces it unseen.
bool setAside(const QString &path)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = path + QStringLiteral(".unreadable-") + stamp;
    for (int n = 1; QFileInfo::exists(target); ++n)
        target = path + QStringLiteral(".unreadable-") + stamp + QLatin1Char('-') + QString::number(n);
    return QFile::rename(path, target);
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

QString SettingsStore::read(const QString &section, const QString &key, const QString &defaultValue) const
{
    const Loaded loaded = loadFile(m_filePath);
    const QJsonValue value = loaded.root.value(section).toObject().value(key);
    return value.isString() ? value.toString() : defaultValue;
}

bool SettingsStore::write(const QString &section, const QString &key, const QString &value)
{
    const QFileInfo info(m_filePath);
    if (!QDir().mkpath(info.absolutePath()))
        return false;

    QLockFile lock(m_filePath + QStringLiteral(".lock"));
    lock.setStaleLockTime(30000);
    if (!takeLock(lock))
        return false;
    const LockRelease release{lock};

    // Re-read under the lock so that a second running copy's values survive.
    Loaded loaded = loadFile(m_filePath);
    if (loaded.state == FileState::Unopenable)
        return false;
    if (loaded.state == FileState::Unreadable && !setAside(m_filePath))
        return false;

    QJsonObject sectionObject = loaded.root.value(section).toObject();
    sectionObject.insert(key, value);
    loaded.root.insert(section, sectionObject);
    return writeAtomically(m_filePath, QJsonDocument(loaded.root).toJson(QJsonDocument::Indented));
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
    storeSlot() = std::make_unique<SettingsStore>(filePath);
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
