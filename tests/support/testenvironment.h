#pragma once

#include <QString>
#include <QTemporaryDir>

namespace pictra::test {

// A fresh HOME and XDG_CONFIG_HOME for one test: the photo folders and the settings
// file live inside it, and the application-wide values and the navigator start clean.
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
};

} // namespace pictra::test
