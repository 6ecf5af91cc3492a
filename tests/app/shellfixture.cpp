/*
 * Lays down the image files, raw bytes and stored settings a test needs before it opens a window,
 * reporting failure as false so callers can wrap each call in QVERIFY.
 */
#include "shellfixture.h"

#include "app/settings.h"

#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace pictra::test {

bool writeSolidPng(const QString &path, const QColor &colour, QSize size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as failure; empty bytes compare 0 == 0 and leave an empty file.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool copyFixture(const QString &fixture, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QFile::copy does not overwrite, so an earlier file at path has to go first.
    QFile::remove(path);
    return QFile::copy(TestEnvironment::data(fixture), path);
}

bool storePhoto(const QString &file, const QString &title)
{
    return write_setting(kSectionAlbum, QStringLiteral("file"), file)
           && write_setting(kSectionAlbum, QStringLiteral("title"), title);
}

} // namespace pictra::test
