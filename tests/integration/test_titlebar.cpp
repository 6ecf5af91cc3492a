// The captions as the window system shows them: the program itself runs on an X server
// of its own, and the title of its main window is read back from the server.
#include "testenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

namespace {

// Starts the program, waits for its main window and prints every top-level window's
// _NET_WM_NAME, then ends the program. Runs inside xvfb-run.
const char *kScript = R"(
"$1" & app=$!
i=0
while [ $i -lt 150 ]; do
  names=""
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    n=$(xprop -id "$id" _NET_WM_NAME 2>/dev/null)
    case "$n" in *UTF8_STRING*) names="$names$n
";;
    esac
  done
  case "$names" in *PICTRA*) printf '%s' "$names"; kill $app; wait $app; exit 0;; esac
  sleep 0.1
  i=$((i + 1))
done
kill $app
exit 1
)";

} // namespace

class TestTitleBar : public QObject
{
    Q_OBJECT

private slots:
    void mainWindowCaptionOnX11();
};

void TestTitleBar::mainWindowCaptionOnX11()
{
    for (const char *tool : {"xvfb-run", "xwininfo", "xprop"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }
    const QString program = QStringLiteral(PICTRA_PROGRAM);
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

    pictra::test::TestEnvironment env;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("HOME"), env.home());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.home() + QStringLiteral("/.config"));
    // xprop writes the UTF-8 titles as they are only in a UTF-8 locale.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::SeparateChannels);
    run.start(QStringLiteral("xvfb-run"), {QStringLiteral("-a"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                                           QString::fromLatin1(kScript), QStringLiteral("sh"), program});
    QVERIFY(run.waitForStarted(10000));
    QVERIFY2(run.waitForFinished(60000), "the program's window did not come up");
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    QVERIFY2(run.exitCode() == 0, qPrintable(out + QString::fromLocal8Bit(run.readAllStandardError())));

    QStringList titles;
    const QRegularExpression quoted(QStringLiteral("^_NET_WM_NAME\\(UTF8_STRING\\) = \"(.*)\"$"));
    for (const QString &line : out.split(u'\n', Qt::SkipEmptyParts)) {
        const auto m = quoted.match(line);
        if (m.hasMatch())
            titles << m.captured(1);
    }
    // Exactly the caption: no display name appended by the toolkit.
    QVERIFY2(titles.contains(QStringLiteral("  PICTRA LITE    ぴたっと！証明写真印刷")), qPrintable(titles.join(u'|')));
}

QTEST_GUILESS_MAIN(TestTitleBar)
#include "test_titlebar.moc"
