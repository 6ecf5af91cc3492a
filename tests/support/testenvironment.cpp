/*
 * Gives a test its own home, configuration and cache folders, and supplies helpers for session
 * changes, test photos and whole-file access. The constructor redirects the environment variables
 * first, then chooses the settings file and resets the navigator. The destructor resets the
 * navigator and puts the saved values back before choosing the settings file again.
 */
#include "testenvironment.h"

#include "app/navigator.h"
#include "app/settings.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace pictra::test {

TestEnvironment::TestEnvironment()
    : m_oldHome(qgetenv("HOME"))
    , m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    , m_oldCache(qgetenv("XDG_CACHE_HOME"))
{
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_dir.path() + QStringLiteral("/.cache")));
    // The default path is asked for only after the variables have changed, here and in the
    // destructor.
    setSettingsFile(SettingsStore::defaultFilePath());
    Navigator::instance().reset();
    // An empty handler, so a quit request does nothing during a test.
    Navigator::instance().setQuitHandler([] {});
}

TestEnvironment::~TestEnvironment()
{
    Navigator::instance().reset();
    qputenv("HOME", m_oldHome);
    qputenv("XDG_CONFIG_HOME", m_oldConfig);
    qputenv("XDG_CACHE_HOME", m_oldCache);
    setSettingsFile(SettingsStore::defaultFilePath());
}

QString TestEnvironment::settingsFile() const
{
    return settingsStore().filePath();
}

QString TestEnvironment::data(const QString &name)
{
    return QStringLiteral(PICTRA_TEST_DATA "/") + name;
}

void changeSession(const std::function<void(PhotoSession &)> &change)
{
    auto &nav = Navigator::instance();
    // Works on a copy; the navigator gets the change through setSession.
    PhotoSession session = nav.session();
    change(session);
    nav.setSession(session);
}

WizardEntry wizardEntryOf(int code)
{
    switch (code) {
    case 5:
        return WizardEntry::FromMain;
    case 4:
        return WizardEntry::BackFromColour;
    case 3:
        return WizardEntry::ToColour;
    default:
        return WizardEntry::NotSet;
    }
}

QImage noisyPhoto(int w, int h, quint32 seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // The noise runs from -12 to 11 and is shared by all three channels, so red at x = 0
            // lies between 28 and 51. The same seed gives the same picture.
            const int n = int(rng.bounded(24)) - 12;
            line[x] = qRgb(qBound(0, 40 + 180 * x / w + n, 255), qBound(0, 60 + 150 * y / h + n, 255),
                           qBound(0, 200 - 100 * (x + y) / (w + h) + n, 255));
        }
    }
    return image;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A short write counts as failure.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace pictra::test
