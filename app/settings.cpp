#include "app/settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLockFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <memory>

namespace pictra {

namespace {

constexpr int kLockTimeoutMs = 5000;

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
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    // commit() alone may report success after short writes on a full disk.
    if (out.write(bytes) != bytes.size() || !out.flush() || out.error() != QFileDevice::NoError) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

std::unique_ptr<SettingsStore> &storeSlot()
{
    static std::unique_ptr<SettingsStore> store;
    return store;
}

} // namespace

SettingsStore::SettingsStore(QString filePath)
    : m_filePath(std::move(filePath))
{
}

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
    if (!lock.tryLock(kLockTimeoutMs))
        return false;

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
