#pragma once

#include <QString>

namespace pictra {

// Not-set sentinel: every read passes it as the default; compared exactly, case-sensitive.
inline const QString kNotSet = QStringLiteral("ERR");
// Shown wherever a person's name is not set.
inline const QString kNameNotSet = QStringLiteral("未設定");

inline const QString kSectionAlbum = QStringLiteral("album");
inline const QString kSectionAlbumData = QStringLiteral("album_data");

// Per-user store of text values addressed by application "snapka2", section and key.
// One JSON file: { "<section>": { "<key>": "<value>", ... }, ... }. Keys are kept
// verbatim (":", "\", "/", spaces and any other text survive). Every write re-reads
// the file under a lock, so values written by a second running copy are kept, and
// goes through an atomic replace: a failed write leaves the old file byte for byte.
// A file that cannot be parsed reads as empty and is renamed aside
// ("settings.json.unreadable-<yyyyMMdd-HHmmss>") before the first write replaces it.
class SettingsStore
{
public:
    explicit SettingsStore(QString filePath);

    const QString &filePath() const { return m_filePath; }

    // The stored value, or defaultValue when the file, section or key is missing.
    QString read(const QString &section, const QString &key, const QString &defaultValue) const;

    // False when the value could not be stored; the file is then unchanged.
    bool write(const QString &section, const QString &key, const QString &value);

    // The file of application "snapka2" in the user's configuration folder:
    // $XDG_CONFIG_HOME/snapka2/settings.json (~/.config when unset),
    // %APPDATA%\snapka2\settings.json on Windows.
    static QString defaultFilePath();

private:
    QString m_filePath;
};

// The store every window uses; created on first use at SettingsStore::defaultFilePath().
SettingsStore &settingsStore();
// Points the application's store at another file (tests, a portable set-up).
void setSettingsFile(const QString &filePath);

// read_setting(section, key): the stored text, or "ERR" when it was never written.
QString read_setting(const QString &section, const QString &key);
// write_setting(section, key, value): false when the value could not be stored.
[[nodiscard]] bool write_setting(const QString &section, const QString &key, const QString &value);

// The name shown for a stored name: "未設定" for the not-set sentinel, else the name unchanged.
QString displayedName(const QString &storedName);

} // namespace pictra
