#pragma once

#include <QTemporaryDir>

namespace pictra::bench {

// What the benchmarks that open windows share. Call prepareProcess() before the
// QApplication is made (offscreen unless QT_QPA_PLATFORM says otherwise); construct a
// WindowEnvironment after it: the program's style, fonts and image limits, settings in a
// temporary home, and no quitting when the last window closes. The home lives as long
// as the object.
class WindowEnvironment
{
public:
    static void prepareProcess();
    WindowEnvironment();

private:
    QTemporaryDir m_home;
};

} // namespace pictra::bench
