#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pictra {

// Not-set sentinel: every read passes it as the default; compared exactly, case-sensitive.
inline const QString kNotSet = QStringLiteral("ERR");
// Shown wherever a person's name is not set.
inline const QString kNameNotSet = QStringLiteral("未設定");

inline const QString kSectionAlbum = QStringLiteral("album");
inline const QString kSectionAlbumData = QStringLiteral("album_data");

// The store's values as one read of its file found them: reads from it parse nothing.
// Values written after it was taken are not in it.
class SettingsSnapshot
{
public:
    SettingsSnapshot() = default;
    // The value, or defaultValue when the section or key is missing.
    QString read(const QString &section, const QString &key, const QString &defaultValue) const;
    // read(section, key, "ERR").
    QString value(const QString &section, const QString &key) const;

private:
    friend class SettingsStore;
    QJsonObject m_root;
};

// Per-user store of text values addressed by application "snapka2", section and key.
// One JSON file: { "<section>": { "<key>": "<value>", ... }, ... }. Keys are kept
// verbatim (":", "\", "/", spaces and any other text survive). Every write re-reads
// the file under a lock of its folder (flock: it ends with the copy that holds it), so
// values written by a second running copy are kept, and goes through an atomic replace:
// a failed write leaves the old file byte for byte.
//
// The file is read only when it is a plain file (a link to one is followed) of at most
// 16 MB, opened without waiting. One that cannot be parsed, is larger, or is no plain
// file (a FIFO, a device, a link to nothing) reads as empty and is renamed aside
// ("settings.json.unreadable-<yyyyMMdd-HHmmss>") before the first write puts a fresh one.
//
// A write on the user-interface thread waits at most 300 ms for another copy's lock;
// then its value is queued (reads give it at once), written by a thread of its own
// within 20 s or else with the next write, and the delay notice is called. Elsewhere a
// write waits up to 20 s and then fails.
class SettingsStore
{
public:
    explicit SettingsStore(QString filePath);
    // Waits for a queued write in progress.
    ~SettingsStore();
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    const QString &filePath() const { return m_filePath; }

    // The stored value, or defaultValue when the file, section or key is missing.
    QString read(const QString &section, const QString &key, const QString &defaultValue) const;
    // Every value at once, from one read of the file.
    SettingsSnapshot snapshot() const;

    // False when the value could not be stored; the file is then unchanged.
    bool write(const QString &section, const QString &key, const QString &value);

    // The file of application "snapka2" in the user's configuration folder:
    // $XDG_CONFIG_HOME/snapka2/settings.json (~/.config when unset),
    // %APPDATA%\snapka2\settings.json on Windows.
    static QString defaultFilePath();

    // Called on the user-interface thread when a write was queued.
    void setDelayNotice(std::function<void()> notice) { m_delayNotice = std::move(notice); }
    const std::function<void()> &delayNotice() const { return m_delayNotice; }
    // Whether a queued value is not yet on disk.
    bool hasPending() const;

private:
    struct Pending
    {
        QString section;
        QString key;
        QString value;
    };
    enum class Stored { Yes, No, LockBusy };

    // Writes values in order under the lock, waiting at most wait for it.
    Stored store(const std::vector<Pending> &values, std::chrono::steady_clock::duration wait);
    std::vector<Pending> queued() const;
    // Drops the first count queued values, once they are stored.
    void dropQueued(std::size_t count);
    void startFlusher();

    QString m_filePath;
    std::function<void()> m_delayNotice;
    std::mutex m_writeMutex; // one write of this store at a time
    mutable std::mutex m_pendingMutex; // guards m_pending and m_flushing
    std::vector<Pending> m_pending;
    bool m_flushing = false;
    std::thread m_flusher;
};

// The store every window uses; created on first use at SettingsStore::defaultFilePath().
SettingsStore &settingsStore();
// Points the application's store at another file (tests, a portable set-up).
void setSettingsFile(const QString &filePath);

// Reads of the settings file for values (each a full parse) since the process started;
// a write's own read under its lock is not one.
std::uint64_t settingsFileReads();

// The application's store's values from one read of its file.
SettingsSnapshot read_settings();
// read_setting(section, key): the stored text, or "ERR" when it was never written.
QString read_setting(const QString &section, const QString &key);
// write_setting(section, key, value): false when the value could not be stored.
[[nodiscard]] bool write_setting(const QString &section, const QString &key, const QString &value);

// The name shown for a stored name: "未設定" for the not-set sentinel, else the name unchanged.
QString displayedName(const QString &storedName);

} // namespace pictra
