/*
 * Sets up the process so that benchmarks can open the program's windows without a display and
 * without the user's settings. The static step comes first because Qt reads the platform name
 * while the application is constructed.
 */
#include "benchwindows.h"

#include <QApplication>
#include <QFile>
#include <QStyleFactory>

#include "app/layout.h"
#include "app/navigator.h"
#include "app/settings.h"
#include "imaging/files.h"

namespace pictra::bench {

void WindowEnvironment::prepareProcess()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

WindowEnvironment::WindowEnvironment()
{
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    layout::installFontSubstitutes();
    imaging::configureImageLimits();

    // The home moves before the default settings path is asked for below, so that a path derived
    // from these variables falls inside it.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.cache")));
    setSettingsFile(SettingsStore::defaultFilePath());
    Navigator::instance().setQuitHandler([] {});
}

} // namespace pictra::bench
