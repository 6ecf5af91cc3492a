#pragma once

#include "app/navigator.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <functional>

namespace pictra::test {

// Stands in for a window of another folder: records what it found while opening.
class StandIn : public AppWindow
{
public:
    explicit StandIn(Role role, std::function<void()> whileOpening = {})
        : AppWindow(role)
    {
        if (whileOpening)
            whileOpening();
    }
};

// Writes a solid image of colour as a PNG at path (whatever its extension), creating
// the folder; false on failure.
bool writeSolidPng(const QString &path, const QColor &colour, QSize size = QSize(40, 50));
// Writes bytes to path, creating the folder.
bool writeBytes(const QString &path, const QByteArray &bytes);
// Copies a fixture of tests/data to path, creating the folder.
bool copyFixture(const QString &fixture, const QString &path);

// Stores "file" and "title" as the wizard's load step would.
bool storePhoto(const QString &file, const QString &title);

} // namespace pictra::test
