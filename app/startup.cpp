#include "app/startup.h"

#include "app/platform.h"
#include "app/settings.h"
#include "data/appicon.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QLocale>
#include <QTranslator>

namespace pictra {

namespace {

// Qt texts the system dialogs show that Qt's own Japanese texts leave in English.
class LeftoverQtTexts : public QTranslator
{
public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        struct Text
        {
            const char *context;
            const char *source;
            const char *japanese;
        };
        static constexpr Text kTexts[] = {
            {"QAbstractFileIconProvider", "Folder", "フォルダ"},
            {"QAbstractFileIconProvider", "File", "ファイル"},
            {"QAbstractFileIconProvider", "Drive", "ドライブ"},
            {"QPrintSettingsOutput", "Pages", "ページ指定"},
        };
        for (const Text &t : kTexts) {
            if (qstrcmp(context, t.context) == 0 && qstrcmp(sourceText, t.source) == 0)
                return QString::fromUtf8(t.japanese);
        }
        return QString();
    }
};

} // namespace

void setUpDesktop()
{
    QGuiApplication::setDesktopFileName(QStringLiteral("pictralite"));
    QApplication::setWindowIcon(applicationIcon());
    if (installQtTranslations())
        QCoreApplication::installTranslator(new LeftoverQtTexts(QCoreApplication::instance()));
    // A settings write that found another copy's lock held is queued; say so once a write.
    settingsStore().setDelayNotice([] {
        platform().message(nullptr,
                           QStringLiteral("設定ファイルを他のプログラムが使っています。設定は少し後に保存します。"));
    });
}

QFont dialogFont()
{
    QFont font = QApplication::font();
    // Proportional faces: the locale's first choice for Japanese may be a fixed-pitch one.
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("IPAPGothic")});
    return font;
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
