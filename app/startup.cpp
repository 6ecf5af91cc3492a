#include "app/startup.h"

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
