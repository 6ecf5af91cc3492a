// Printing through CUPS: a private cupsd with a cups-pdf queue receives the 56-copy sheet
// and the all-sizes sheet from the print-by-size window through Qt's CUPS support; the
// PDF files cups-pdf writes are measured like the sheets printed straight to PDF.
//
// The server runs on a unix socket in a temporary folder with its own configuration,
// spool, cache, state and logs. cups-pdf reads its configuration from a fixed system
// path, so the server runs in a private mount namespace in which that file is replaced
// (bind mount) by one that points cups-pdf at the temporary folder; nothing outside the
// folder is written. cups-pdf must run as root (it is installed mode 0700 and changes to
// the job's user); as another user the test is skipped with the reason.
#include "print/printwindow.h"

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "print/print.h"

#include "fakeplatform.h"
#include "pdfsheet.h"
#include "stubwindow.h"
#include "testenvironment.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPrintEngine>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

using namespace pictra;
using namespace pictra::test;

namespace {

// lpadmin creates the queue under this name, waitForOutput() asks lpstat about it, and the faked
// printer dialog selects it on the QPrinter.
const QString kQueue = QStringLiteral("pictra-pdf");
const QString kTitle = QStringLiteral("photo.jpg");
// Target of the bind mount in start(). A bind mount needs an existing target, so initTestCase()
// checks for this file along with the programs.
const QString kCupsPdfConf = QStringLiteral("/etc/cups/cups-pdf.conf");
const QString kCupsPdfBackend = QStringLiteral("/usr/lib/cups/backend/cups-pdf");
const QString kCupsPdfPpd = QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd");
// Entry i belongs to size code kSizeCodes[i]. Each size image is one flat colour, so the colour
// found at a place on the sheet tells which image was printed there.
const QRgb kColours[5] = {qRgb(240, 160, 160), qRgb(160, 230, 160), qRgb(160, 170, 240), qRgb(230, 220, 140),
                          qRgb(220, 150, 230)};

// Limits two waits in start() one after the other: launching unshare, then cupsd answering. The
// second has its own timer, so a slow start may take longer than this value in total.
constexpr int kStartTimeoutMs = 20000;
constexpr int kJobTimeoutMs = 120000;

// True only when the file opened and the whole text was accepted. The count is compared in UTF-8
// bytes, not characters: "é" is one QChar but two bytes.
bool writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) == text.toUtf8().size();
}

// Runs a short command; its output, or the reason it failed in *error.
QString command(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // These waits block without running the event loop. A program that does not start within 10 s
    // or end within 30 s is killed and waited for, so no child process is left when p is
    // destroyed.
    if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        *error = program + QStringLiteral(" did not run");
        return {};
    }
    // The channels are merged, so a tool's error text is part of the output and ends up in the
    // failure message.
    const QString out = QString::fromLocal8Bit(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + out.trimmed();
        // The output is returned even after a failing exit code, so *error, not an empty result,
        // tells success from failure.
        return out;
    }
    // Callers reuse one error string over several commands. Without this, a failed lpstat poll in
    // start() would still look like an error after lpadmin had succeeded.
    error->clear();
    return out;
}

// A cupsd of the test's own, with one cups-pdf queue.
class PrivateCups
{
public:
    ~PrivateCups() { stop(); }

    // Empty when the server runs with its queue, else why it cannot.
    QString start()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString t = m_dir.path();
        // Filters run as the server's unprivileged user: they must reach the folder.
        QFile::setPermissions(t, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        // mkpath creates parents too, so "etc/ppd" also makes the "etc" folder that the two server
        // configuration files are written to.
        for (const char *sub : {"etc/ppd", "spool", "cache", "state", "log", "tmp", "out", "pdfspool"})
            QDir().mkpath(t + u'/' + QLatin1String(sub));
        // The filters' scratch folder, like /tmp.
        if (::chmod(QFile::encodeName(t + QStringLiteral("/tmp")).constData(), 01777) != 0)
            return QStringLiteral("cannot open the scratch folder to the filters");

        const QString cupsd = t + QStringLiteral("/etc/cupsd.conf");
        const QString files = t + QStringLiteral("/etc/cups-files.conf");
        const QString pdfConf = t + QStringLiteral("/cups-pdf.conf");
        // The one Listen line names the socket, so the server opens no network port. Sign-in is
        // off and the policy lets each operation through, which lets lpadmin and the print jobs
        // run without a password. The debug level puts the job messages into the log that
        // logTail() searches.
        bool ok = writeFile(cupsd, QStringLiteral("LogLevel debug\n"
                                                  "Listen %1\n"
                                                  "Browsing No\n"
                                                  "BrowseLocalProtocols none\n"
                                                  "DefaultAuthType None\n"
                                                  "WebInterface No\n"
                                                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                                  "  </Limit>\n</Policy>\n")
                                       .arg(socket()));
        // One arg() call is enough because QString::arg replaces every occurrence of %1. After a
        // failed write, && skips the remaining files and ok stays false.
        ok = ok
             && writeFile(files, QStringLiteral("ServerRoot %1/etc\n"
                                                "RequestRoot %1/spool\n"
                                                "CacheDir %1/cache\n"
                                                "StateDir %1/state\n"
                                                "TempDir %1/tmp\n"
                                                "ErrorLog %1/log/error_log\n"
                                                "AccessLog %1/log/access_log\n"
                                                "PageLog %1/log/page_log\n"
                                                "Printcap %1/printcap\n"
                                                "FileDevice No\n"
                                                "SystemGroup root\n")
                                     .arg(t));
        // Out and AnonDirName name the same folder, so the PDF lands where outputs() looks whether
        // cups-pdf treats the job's user as known or as anonymous.
        ok = ok
             && writeFile(pdfConf, QStringLiteral("Out %1/out\n"
                                                  "AnonDirName %1/out\n"
                                                  "Spool %1/pdfspool\n"
                                                  "Log %1/log\n"
                                                  "Grp root\n"
                                                  "LogType 3\n")
                                       .arg(t));
        if (!ok)
            return QStringLiteral("cannot write the server's configuration");

        // unshare execs sh, which execs cupsd: the process is the server itself.
        m_cupsd.setProcessChannelMode(QProcess::MergedChannels);
        // The server ends with the test even when the test is killed.
        m_cupsd.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        // After the script come its arguments: "sh" is $0, pdfConf $1, the system path $2, and the
        // two server files $3 and $4. Passing paths this way keeps the shell from interpreting
        // them. The && keeps cupsd from starting when the mount fails, so cups-pdf cannot run with
        // the system's configuration. Private propagation keeps the mount inside the namespace,
        // and -f keeps cupsd in the foreground, where QProcess can follow it.
        m_cupsd.start(QStringLiteral("unshare"),
                      {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                       QStringLiteral("--"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                       QStringLiteral("mount --bind \"$1\" \"$2\" && exec /usr/sbin/cupsd -f -c \"$3\" -s \"$4\""),
                       QStringLiteral("sh"), pdfConf, kCupsPdfConf, cupsd, files});
        // This tells only that unshare was launched. A failed mount or a cupsd that gives up shows
        // later, as an ended process in the loop below.
        if (!m_cupsd.waitForStarted(kStartTimeoutMs))
            return QStringLiteral("unshare did not start");

        QElapsedTimer timer;
        timer.start();
        QString error;
        while (true) {
            // Checked first in each round, so an early end is reported at once with its output
            // instead of after the timeout. The qWait below runs the event loop, through which
            // QProcess learns that the process has ended.
            if (m_cupsd.state() == QProcess::NotRunning)
                return QStringLiteral("cupsd ended at start (no private mount namespace for the cups-pdf "
                                      "configuration without CAP_SYS_ADMIN?): ")
                       + QString::fromLocal8Bit(m_cupsd.readAll()).trimmed() + u' ' + logTail();
            // The socket file alone does not prove that the server answers, so lpstat -r must
            // confirm it. The text "is running" does not occur in "scheduler is not running", so
            // that reply keeps the loop going.
            if (QFileInfo::exists(socket())
                && command(QStringLiteral("lpstat"), {QStringLiteral("-h"), socket(), QStringLiteral("-r")}, &error)
                       .contains(QLatin1String("is running")))
                break;
            if (timer.elapsed() > kStartTimeoutMs)
                return QStringLiteral("cupsd did not answer: ") + logTail();
            QTest::qWait(100);
        }

        // The place of -E matters: after -p it enables the queue and lets it accept jobs, while
        // before -p it would ask for encryption. The cups-pdf:/ device selects the backend and -P
        // gives the queue its PPD.
        command(QStringLiteral("lpadmin"),
                {QStringLiteral("-h"), socket(), QStringLiteral("-p"), kQueue, QStringLiteral("-E"),
                 QStringLiteral("-v"), QStringLiteral("cups-pdf:/"), QStringLiteral("-P"), kCupsPdfPpd},
                &error);
        // The exit status decides, through error. lpadmin may print a warning and still succeed,
        // so its output is not examined.
        if (!error.isEmpty())
            return QStringLiteral("cannot add the cups-pdf queue: ") + error;
        return QString();
    }

    // May be called in any state: before a start, after a failed one, or twice. A server that
    // ignores the request to end for 10 s is killed.
    void stop()
    {
        if (m_cupsd.state() == QProcess::NotRunning)
            return;
        // Because of the exec chain in start(), this signal reaches cupsd itself and not a shell
        // around it.
        m_cupsd.terminate();
        if (!m_cupsd.waitForFinished(10000)) {
            m_cupsd.kill();
            m_cupsd.waitForFinished(5000);
        }
    }

    // Used for the Listen line, for -h of the command line tools and for CUPS_SERVER. CUPS takes a
    // server name that begins with a slash as a unix socket path, so it must stay absolute.
    QString socket() const { return m_dir.path() + QStringLiteral("/cups.sock"); }
    QString outDir() const { return m_dir.path() + QStringLiteral("/out"); }

    // File names without the folder, sorted by name. The test takes this list before printing and
    // hands it to waitForOutput() as the files to disregard.
    QStringList outputs() const { return QDir(outDir()).entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name); }

    // The PDF the next finished job leaves, or the reason there is none.
    QString waitForOutput(const QStringList &before, QString *error)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < kJobTimeoutMs) {
            // A failing lpstat does not end the wait. The loop judges by the text it printed and
            // by the files in the folder.
            QString ignored;
            const QString pending = command(QStringLiteral("lpstat"),
                                            {QStringLiteral("-h"), socket(), QStringLiteral("-o"), kQueue}, &ignored);
            const QString printer = command(QStringLiteral("lpstat"),
                                            {QStringLiteral("-h"), socket(), QStringLiteral("-p"), kQueue}, &ignored);
            // A queue that has stopped will not finish the job by itself, so waiting on would only
            // turn a clear reason into a timeout.
            if (printer.contains(QLatin1String("disabled"))) {
                *error = QStringLiteral("the queue stopped: ") + printer.trimmed() + u' ' + logTail();
                return {};
            }
            // The rows share one server and one folder, so PDFs of earlier rows are still there.
            // With a.pdf in before and a.pdf and b.pdf now present, b.pdf remains.
            QStringList added = outputs();
            for (const QString &old : before)
                added.removeAll(old);
            // Both conditions are needed. A new file may still be being written while its job is
            // listed, and an empty job list alone does not show that a PDF came out.
            if (pending.trimmed().isEmpty() && !added.isEmpty()) {
                error->clear();
                return outDir() + u'/' + added.front();
            }
            QTest::qWait(200);
        }
        *error = QStringLiteral("no PDF from cups-pdf within %1 s: ").arg(kJobTimeoutMs / 1000) + logTail();
        return {};
    }

    // Text for failure messages only. The log is written at debug level, so it is cut down to
    // errors, warnings and job lines.
    QString logTail() const
    {
        QFile f(m_dir.path() + QStringLiteral("/log/error_log"));
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("(no error log)");
        QStringList lines;
        const QStringList all = QString::fromLocal8Bit(f.readAll()).split(u'\n');
        for (const QString &line : all) {
            // Each line of cupsd's error log begins with the letter of its level, such as E for an
            // error and W for a warning.
            if (line.startsWith(u'E') || line.startsWith(u'W') || line.contains(QLatin1String("Job")))
                lines << line;
        }
        // Keeps the last 12 lines: of 30 it starts at index 18, and of 5 the start is max(0, -7) =
        // 0, so all five stay.
        return lines.mid(std::max<qsizetype>(0, lines.size() - 12)).join(u'\n');
    }

private:
    // Short: the socket's path must fit a unix socket address (108 bytes).
    QTemporaryDir m_dir{QStringLiteral("/tmp/pictra-cups-XXXXXX")};
    // Declared after m_dir and so destroyed before it. The destructor has already called stop() by
    // then, so the server has been told to end before its folder is removed.
    QProcess m_cupsd;
};

// Searches all descendants of w. The result is null when none has both this type and this object
// name.
template <typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

// One server serves all rows. Each row prints one sheet from a newly opened window, and what is
// expected depends on allSizes alone, not on the dialog's options.
class TestCups : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sheetThroughCups_data();
    void sheetThroughCups();

private:
    // Set by initTestCase() and kept until cleanupTestCase(). It is null when the class was
    // skipped, and Qt Test then runs none of the rows that use it.
    std::unique_ptr<PrivateCups> m_cups;
};

// Goes from the cheap checks to the costly one: user, files, tools, then the server itself. Each
// obstacle skips the class with its reason instead of failing it.
void TestCups::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("cups-pdf's backend runs only as root (mode 0700, it changes to the job's user); "
              "run as root to print through CUPS");
    for (const QString &program : {QStringLiteral("/usr/sbin/cupsd"), QStringLiteral("/usr/sbin/lpadmin"),
                                   QStringLiteral("/usr/bin/lpstat"), kCupsPdfBackend, kCupsPdfPpd, kCupsPdfConf}) {
        if (!QFileInfo::exists(program))
            QSKIP(qPrintable(program
                             + QStringLiteral(" is missing (cups, cups-client, printer-driver-cups-pdf: "
                                              "scripts/install-deps)")));
    }
    // These are looked up in PATH, unlike the fixed paths above. start() launches unshare by name,
    // and its shell script calls mount the same way.
    for (const char *tool : {"unshare", "mount", "gs", "pdftoppm", "pdfinfo"}) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    }

    m_cups = std::make_unique<PrivateCups>();
    const QString why = m_cups->start();
    if (!why.isEmpty()) {
        // Ends whatever was started and removes the temporary folder. The reason, with its log
        // lines, is already copied into why.
        m_cups.reset();
        QSKIP(qPrintable(QStringLiteral("no private CUPS server: ") + why));
    }
    // Qt's CUPS support asks the server named here, read at its first request.
    qputenv("CUPS_SERVER", QFile::encodeName(m_cups->socket()));
}

void TestCups::cleanupTestCase()
{
    // Stops the server and deletes its folder now, rather than when the test object is destroyed.
    // It does nothing after a skip.
    m_cups.reset();
}

void TestCups::sheetThroughCups_data()
{
    // Selects both the button to press and the sheet to expect.
    QTest::addColumn<bool>("allSizes");
    // CUPS options as the printer dialog leaves them (pages per sheet, page set and the
    // printer's advanced options): name, value, ...
    QTest::addColumn<QStringList>("dialogOptions");
    // The later rows carry options that would shrink, mirror or drop the page if they took effect.
    // "Even pages only" would leave nothing of a one-page job, yet the same single sheet is
    // expected from each row.
    QTest::newRow("３＊２．５, 56 copies") << false << QStringList();
    QTest::newRow("all sizes, 28 copies") << true << QStringList();
    QTest::newRow("３＊２．５, 2 pages per sheet, fit to page, 50 %")
        << false << QStringList{"number-up", "2", "number-up-layout", "btlr", "fit-to-page", "true", "scaling", "50"};
    QTest::newRow("all sizes, 4 pages per sheet, scaled to fill, mirrored")
        << true << QStringList{"number-up", "4", "print-scaling", "fill", "mirror", "true", "page-border", "double"};
    QTest::newRow("all sizes, even pages only") << true << QStringList{"page-set", "even"};
}

void TestCups::sheetThroughCups()
{
    QFETCH(bool, allSizes);
    QFETCH(QStringList, dialogOptions);
    TestEnvironment env;
    FakePlatformGuard fake;
    registerShellStubs();
    print::registerWindows();
    // The session's title and the image paths below must come from the same kTitle, or the window
    // would look for other files.
    test::changeSession([&](PhotoSession &session) { session.title = kTitle; });
    QDir().mkpath(photoFolder());
    for (int i = 0; i < 5; ++i)
        QVERIFY(flatPhoto(kColours[i], 40 + i, 48 + i).save(size_image_path(kSizeCodes[i], kTitle), "PNG"));

    // Stays false if the printer dialog is never reached, so the check after the click covers that
    // case as well.
    bool known = false;
    // Plays the user in the printer dialog: it sets up the printer, and the returned value stands
    // for OK or cancel.
    fake->printerAnswer = [&](QPrinter &printer) {
        printer.setPrinterName(kQueue);
        // Copies chosen in the dialog are not used: one sheet comes out.
        printer.setCopyCount(3);
        // Where Qt's CUPS support keeps the options the dialog chose.
        printer.printEngine()->setProperty(QPrintEngine::PrintEnginePropertyKey(0xfe00), dialogOptions);
        // NativeFormat shows that the job goes to the print system and not into a file Qt writes
        // itself. If the queue is not found, false is returned and the dialog counts as cancelled.
        known =
            printer.isValid() && printer.printerName() == kQueue && printer.outputFormat() == QPrinter::NativeFormat;
        return known;
    };
    auto *w = qobject_cast<print::PrintWindow *>(Navigator::instance().open(Role::PrintBySize));
    // The window reads its size images in the background and is disabled meanwhile, so the reads
    // must end before a button is clicked.
    finishBackgroundWork();
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    // Must be taken before the click, as the job could otherwise be finished already and its PDF
    // be counted as an old one.
    const QStringList before = m_cups->outputs();
    if (allSizes) {
        QTest::mouseClick(child<QPushButton>(w, "Command3"), Qt::LeftButton);
    } else {
        // Check1 selects the size printed from image E, colour index 4. Command2 prints the ticked
        // size, while Command3 needs no box.
        QTest::mouseClick(child<QCheckBox>(w, "Check1"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(w, "Command2"), Qt::LeftButton);
    }
    QVERIFY2(known, "Qt's printing does not list the private server's queue");
    QVERIFY2(fake->shown.isEmpty(), qPrintable(fake->texts().join(u' ')));

    QString error;
    const QString pdf = m_cups->waitForOutput(before, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    qInfo("cups-pdf wrote %s", qPrintable(QFileInfo(pdf).fileName()));

    const PdfInfo info = pdfInfo(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // One page proves that neither the three copies set in the dialog nor the options of the row
    // had an effect.
    QCOMPARE(info.pages, 1);
    QVERIFY2(std::abs(info.widthPt - kA4WidthPt) < 0.5 && std::abs(info.heightPt - kA4HeightPt) < 0.5,
             qPrintable(QStringLiteral("page %1 x %2 pt").arg(info.widthPt).arg(info.heightPt)));

    // Each rectangle is left, top, right, bottom in tenths of a millimetre, so the sheet starts 10
    // mm from the left and top edges.
    QList<ExpectedCopy> copies;
    if (allSizes) {
        // Each row begins where the one above ends: 100 + 500 = 600, 600 + 450 = 1050, and so on.
        // The counts add up to 28. The third copy of the second row (r = 1, c = 2) spans 800 to
        // 1150 across and 600 to 1050 down.
        const int tops[5] = {100, 600, 1050, 1450, 1800};
        const int heights[5] = {500, 450, 400, 350, 300};
        const int widths[5] = {500, 350, 300, 250, 250};
        const int counts[5] = {3, 5, 6, 7, 7};
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < counts[r]; ++c)
                copies.append(
                    {{100 + c * widths[r], tops[r], 100 + (c + 1) * widths[r], tops[r] + heights[r]}, kColours[r]});
    } else {
        // 8 rows of 7 make 56 copies with a pitch of 25.5 mm across and 30.5 mm down. The last
        // cell ends at 355 + 6 * 255 = 1885 and 405 + 7 * 305 = 2540, inside an A4 page.
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 7; ++c)
                copies.append({{100 + c * 255, 100 + r * 305, 355 + c * 255, 405 + r * 305}, kColours[4]});
    }
    const QImage page = rasterise(pdf, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // An empty string means that the page matches. Otherwise the text becomes the failure message.
    const QString problem = sheetProblem(page, copies);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_MAIN(TestCups)
#include "test_cups.moc"
