#pragma once

#include "app/session.h"

#include <QImage>
#include <QString>
#include <QTemporaryDir>

#include <functional>

namespace pictra::test {

// A fresh HOME and XDG_CONFIG_HOME for one test: the photo folders and the settings
// file live inside it, and the navigator and its photo session start clean.
// The settings store is pointed at the new configuration folder.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    QString home() const { return m_dir.path(); }
    QString settingsFile() const;
    // Path of a fixture in tests/data.
    static QString data(const QString &name);

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
    QByteArray m_oldConfig;
    QByteArray m_oldCache;
};

// A file's bytes, empty when it cannot be read.
QByteArray readAll(const QString &path);
// Writes bytes as the whole file; false when any of them did not go.
bool writeAll(const QString &path, const QByteArray &bytes);

// Smooth colours with noise, like a photo (Format_RGB32): JPEG has real work to do on it.
QImage noisyPhoto(int w, int h, quint32 seed = 3);

// Changes the navigator's photo session as a window hands it back.
void changeSession(const std::function<void(PhotoSession &)> &change);

// The entry of the wizard by the codes its opening used to be told: 5 from the main
// window, 4 back from the colour window, 3 handed to the colour window.
WizardEntry wizardEntryOf(int code);

} // namespace pictra::test
