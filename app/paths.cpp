#include "app/paths.h"

#include "app/settings.h"
#include "imaging/atomicfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <unistd.h>
#endif

namespace pictra {

namespace {

#ifdef Q_OS_WIN
const QString kSeparator = QStringLiteral("\\");
#else
const QString kSeparator = QStringLiteral("/");
#endif

} // namespace

std::optional<QByteArray> userDatabaseHome()
{
#ifdef Q_OS_WIN
    return std::nullopt;
#else
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(size > 0 ? size : 16384));
    passwd entry{};
    passwd *found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir)
        return std::nullopt;
    return QByteArray(found->pw_dir);
#endif
}

bool ensureHomeFolder(QString *why, std::optional<QByteArray> (*lookup)())
{
#ifdef Q_OS_WIN
    (void)why;
    (void)lookup;
    return true;
#else
    if (!qgetenv("HOME").isEmpty())
        return true;
    const std::optional<QByteArray> home = lookup();
    if (!home || home->isEmpty() || !home->startsWith('/')) {
        if (why)
            *why =
                QStringLiteral("ホームフォルダが分かりません（HOME が設定されておらず、ユーザーの登録にもありません）");
        return false;
    }
    qputenv("HOME", *home);
    return true;
#endif
}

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

QString photoTitleProblem(const QString &title)
{
    if (!usableTitle(title))
        return QStringLiteral("この写真のファイル名には改行などの制御文字が含まれているため、設定できません。"
                              "ファイル名を変えてから読み込んでください。");
    long nameMax = 255;
#ifndef Q_OS_WIN
    for (const QString &folder : {photoFolder(), workingFolder()}) {
        const long limit = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
        if (limit > 0)
            nameMax = std::min(nameMax, limit);
    }
#endif
    // The size images' names are one letter longer than the title.
    const qsizetype bytes = QFile::encodeName(title).size() + 1;
    if (bytes > nameMax)
        return QStringLiteral("この写真のファイル名は長すぎるため、設定できません（%1 バイトまで）。"
                              "ファイル名を短くしてから読み込んでください。")
            .arg(nameMax - 1);
    return {};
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
