// Every window's caption as the window system shows it: each window opened in this
// process on an X server of its own, its title read back from the server.
#include "app/navigator.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include "allwindows.h"
#include "fakeplatform.h"
#include "testenvironment.h"

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

using namespace pictra;

namespace {

const QString kTitle = QStringLiteral("portrait.jpg");

// The window's _NET_WM_NAME on the server; "(none)" when it has none. xprop writes an
// empty title as nothing after the "=".
QString serverTitle(QWidget *window)
{
    QProcess xprop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // xprop writes UTF-8 titles as they are only in a UTF-8 locale.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xprop.setProcessEnvironment(environment);
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window->winId()), QStringLiteral("_NET_WM_NAME")});
    if (!xprop.waitForFinished(10000))
        return QStringLiteral("(xprop did not finish)");
    static const QRegularExpression quoted(QStringLiteral("^_NET_WM_NAME\\(UTF8_STRING\\) =(?: \"(.*)\")?\\s*$"));
    const auto m = quoted.match(QString::fromUtf8(xprop.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1) : QStringLiteral("(none)");
}

} // namespace

class TestCaptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyWindowOnTheServer_data();
    void everyWindowOnTheServer();
};

void TestCaptions::initTestCase()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QFAIL("runs on an X server (xvfb-run, QT_QPA_PLATFORM=xcb)");
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty());
}

void TestCaptions::everyWindowOnTheServer_data()
{
    QTest::addColumn<Role>("role");
    QTest::addColumn<QString>("name"); // stored for the photo; "ERR": none
    QTest::addColumn<QString>("caption");

    const QString none = QStringLiteral("ERR");
    QTest::newRow("main") << Role::Main << none << "  PICTRA LITE    ぴたっと！証明写真印刷";
    QTest::newRow("help") << Role::Help << none << "困ったときは";
    QTest::newRow("name entry") << Role::NameEntry << none << "/photos/" + kTitle;
    QTest::newRow("wait notice") << Role::Wait << none << "待って！ちょっと時間がかかります";
    QTest::newRow("progress") << Role::Progress << none << "進捗状況";
    QTest::newRow("wizard") << Role::Wizard << none << "ぴたっと！証明写真";
    QTest::newRow("colour") << Role::Colour << none << "色の調整をして下さい";
    QTest::newRow("print by size, a name") << Role::PrintBySize << "山田　花子"
                                           << "山田　花子";
    QTest::newRow("print by size, no name") << Role::PrintBySize << none << "未設定";
    QTest::newRow("print by size, an empty name") << Role::PrintBySize << ""
                                                  << "";
    QTest::newRow("free size entry") << Role::FreeSizeEntry << none << "タテ・ヨコの長さを記入してください";
    QTest::newRow("trimming") << Role::Trimming << none << "比率に合わせてトリミングしてください";
}

void TestCaptions::everyWindowOnTheServer()
{
    QFETCH(Role, role);
    QFETCH(QString, name);
    QFETCH(QString, caption);

    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    imaging::configureImageLimits();
    test::registerAllWindows();
    const QString photo = env.home() + u'/' + kTitle;
    QImage image(300, 400, QImage::Format_RGB32);
    image.fill(qRgb(200, 180, 160));
    QVERIFY(QDir().mkpath(photoFolder()) && QDir().mkpath(workingFolder()));
    QVERIFY(image.save(photo, "JPEG") && image.save(working_image_path(kTitle), "JPEG"));
    for (QChar code : kSizeCodes)
        QVERIFY(image.save(size_image_path(code, kTitle), "JPEG"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), kTitle));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"),
                          role == Role::NameEntry ? QStringLiteral("/photos/") + kTitle : photo));
    if (name != QLatin1String("ERR"))
        QVERIFY(write_setting(kSectionAlbumData, working_image_path(kTitle), name));
    test::changeSession([&](PhotoSession &session) {
        session = PhotoSession::read();
        session.freeSize = {QStringLiteral("45"), QStringLiteral("35"), 45.0 / 35.0};
    });

    auto &nav = Navigator::instance();
    QWidget *window = nullptr;
    if (role == Role::Wait) {
        nav.showWait();
        window = nav.window(Role::Wait);
    } else {
        window = nav.open(role);
    }
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCoreApplication::processEvents();
    QCOMPARE(window->windowTitle(), caption);
    QCOMPARE(serverTitle(window), caption);
}

QTEST_MAIN(TestCaptions)
#include "test_captions.moc"
