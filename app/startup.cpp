#include "app/startup.h"

#include "app/platform.h"
#include "app/settings.h"
#include "data/appicon.h"

#include <QApplication>
#include <QFileInfo>
#include <QLocale>
#include <QTranslator>

namespace pictra {

void setUpDesktop()
{
    QGuiApplication::setDesktopFileName(QStringLiteral("pictralite"));
    QApplication::setWindowIcon(applicationIcon());
    installQtTranslations();
    // A settings write that found another copy's lock held is queued; say so once a write.
    settingsStore().setDelayNotice([] {
        platform().message(nullptr,
                           QStringLiteral("設定ファイルを他のプログラムが使っています。設定は少し後に保存します。"));
    });
}

bool installQtTranslations(const QString &folder)
{
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"), QStringLiteral("_"),
                          folder))
        return false;
    return QCoreApplication::installTranslator(translator.release());
}

StartArguments parseStartArguments(const QStringList &arguments)
{
    StartArguments start;
    const QStringList given = arguments.mid(1);
    if (given.isEmpty())
        return start;
    // One photo path; "--" lets a file name start with "-".
    QString path;
    if (given.size() == 1 && !given[0].startsWith(u'-'))
        path = given[0];
    else if (given.size() == 2 && given[0] == QStringLiteral("--"))
        path = given[1];
    if (path.isEmpty()) {
        start.understood = false;
        return start;
    }
    start.photo = QFileInfo(path).absoluteFilePath();
    return start;
}

} // namespace pictra
