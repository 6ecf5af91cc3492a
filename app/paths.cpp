#include "app/paths.h"

#include "app/settings.h"
#include "imaging/atomicfile.h"

#include <QDir>
#include <QFileInfo>

namespace pictra {

namespace {

#ifdef Q_OS_WIN
const QString kSeparator = QStringLiteral("\\");
#else
const QString kSeparator = QStringLiteral("/");
#endif

} // namespace

QString photoFolder()
{
#ifdef Q_OS_WIN
    return QStringLiteral("c:\\photo");
#else
    return QDir::homePath() + QStringLiteral("/photo");
#endif
}

QString workingFolder()
{
#ifdef Q_OS_WIN
    return QStringLiteral("c:\\photo2");
#else
    return QDir::homePath() + QStringLiteral("/photo2");
#endif
}

QStringList makePhotoFolders()
{
    QStringList failed;
    for (const QString &folder : {photoFolder(), workingFolder()}) {
        const QFileInfo entry(folder);
        if (!entry.exists() && !entry.isSymLink() && !QDir().mkdir(folder))
            failed << folder;
    }
    return failed;
}

bool usableTitle(const QString &title)
{
    if (title.isEmpty() || title == u"." || title == u"..")
        return false;
    for (const QChar c : title) {
        if (c == u'/' || c.category() == QChar::Other_Control)
            return false;
#ifdef Q_OS_WIN
        if (c == u'\\' || c == u':')
            return false;
#endif
    }
    return true;
}

QString working_image_path(const QString &title)
{
    return workingFolder() + kSeparator + (usableTitle(title) ? title : kNotSet);
}

QString size_image_path(QChar code, const QString &title)
{
    return photoFolder() + kSeparator + code + (usableTitle(title) ? title : kNotSet);
}

QString title_of(const QString &path)
{
#ifdef Q_OS_WIN
    const qsizetype cut = std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/'));
#else
    const qsizetype cut = path.lastIndexOf(u'/');
#endif
    return cut < 0 ? path : path.mid(cut + 1);
}

} // namespace pictra

namespace pictra {

namespace {

// What the settings file's writer left before it had names of its own:
// "settings.json." and six letters or digits.
bool isOldSettingsTemporary(const QString &name)
{
    static const QString prefix = QStringLiteral("settings.json.");
    if (name.size() != prefix.size() + 6 || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        if (!(name[i].isLetterOrNumber() && name[i].unicode() < 128))
            return false;
    }
    return true;
}

} // namespace

void removeLeftoverFiles()
{
    imaging::detail::removeLeftovers(QFileInfo(settingsStore().filePath()).absolutePath(), isOldSettingsTemporary);
    imaging::detail::removeLeftovers(photoFolder());
    imaging::detail::removeLeftovers(workingFolder());
}

} // namespace pictra
