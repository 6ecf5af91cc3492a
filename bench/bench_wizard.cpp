// wizard_trim: the confirm step's "次へ" on a 24 MP photo until the name step shows,
// beside the five crops cut and written at quality 75 without the window.
// memory: peak memory over the decoded size of a whole set-up through the windows, in a
// process of its own: the wizard loads a 24 MP camera photo (quality 92, 4:2:0, no restart
// markers) (and writes it at 100), turns it 7
// degrees (and writes it at 75), the colour window moves one slider and saves, the
// wizard opens again, writes the shown photo for the marking, takes three clicks and
// cuts the five sizes. The face model is left out: its size does not depend on the photo.
// memory_12mp, memory_48mp: the same set-up on a 12 MP and a 48 MP photo.
// memory_face: the same with the face model loaded first, as the program runs; the
// model's own resident size is printed and taken off the peak before the ratio, so the
// line shows what the photo's road costs while the face search runs beside it.
// PICTRA_BENCH_PHASES=1 prints each set-up's peak and resident memory after each of its
// steps on stderr, the resident split into anonymous pages and those of the program's
// files; PICTRA_BENCH_PHASES=maps adds the largest holders of resident memory at each
// step (each file mapped, the heap, the anonymous mappings of 1 MB and more).
#include "benchutil.h"
#include "benchwindows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "wizard/facefinder.h"
#include "wizard/trimming.h"
#include "wizard/wizard.h"
#include "wizard/wizardwindow.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace pictra;

namespace {

constexpr int kRuns = 7;

QPushButton *button(QWidget *w, const char *name)
{
    return w->findChild<QPushButton *>(QString::fromLatin1(name));
}

void clickPhoto(QWidget *w, QPoint p)
{
    auto *display = w->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"));
    const QPointF at = imaging::widgetPixelFor(p, QSizeF(display->image().size()), QSizeF(display->size()));
    const QPointF global = display->mapToGlobal(at);
    QMouseEvent down(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &down);
    QMouseEvent up(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(display, &up);
}

// Lets closed windows go, as the event loop would between two user actions.
void settle()
{
    finishBackgroundWork();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Resident memory of this process now, in megabytes.
// A field of /proc/self/status in kB ("VmRSS:", "RssFile:"), in megabytes.
double statusMb(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) / 1024.0;
    return 0;
}

double residentMb()
{
    return statusMb("VmRSS:");
}

// The largest holders of this process's resident memory, in megabytes from
// /proc/self/smaps, largest first: each file mapped (its name, all its mappings
// together), the heap, and each anonymous mapping of 1 MB or more (the smaller ones
// together).
std::vector<std::pair<double, std::string>> residentHolders(std::size_t count)
{
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, double> byName;
    std::vector<std::pair<double, std::string>> holders;
    std::string line;
    std::string name;
    std::string range;
    while (std::getline(smaps, line)) {
        const std::size_t dash = line.find('-');
        const bool header = dash != std::string::npos && dash > 0 && line.find_first_not_of("0123456789abcdef") == dash;
        if (header) {
            range = line.substr(0, line.find(' '));
            // The sixth field, the path or [heap], [stack], ...; none for anonymous memory.
            std::istringstream fields(line);
            std::string field;
            name.clear();
            for (int i = 0; i < 5 && fields >> field; ++i) {
            }
            std::getline(fields >> std::ws, name);
            if (const std::size_t slash = name.rfind('/'); slash != std::string::npos)
                name = name.substr(slash + 1);
        } else if (line.rfind("Rss:", 0) == 0) {
            const double mb = std::stod(line.substr(4)) / 1024.0;
            if (!name.empty())
                byName[name] += mb;
            else if (mb >= 1.0)
                holders.emplace_back(mb, "anonymous " + range);
            else
                byName["anonymous, under 1 MB each"] += mb;
        }
    }
    for (const auto &[holder, mb] : byName)
        holders.emplace_back(mb, holder);
    std::sort(holders.begin(), holders.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    if (holders.size() > count)
        holders.resize(count);
    return holders;
}

// With PICTRA_BENCH_PHASES set, the peak and resident memory after each phase of a
// memory set-up, on stderr: where the peak is reached (and with "maps", what holds it).
void phase(const char *name)
{
    static const QByteArray wanted = qgetenv("PICTRA_BENCH_PHASES");
    if (wanted.isEmpty())
        return;
    std::fprintf(stderr, "  after %-14s peak %6.1f MB, resident %6.1f MB (anonymous %6.1f, files %5.1f)\n", name,
                 bench::peakRssMb(), residentMb(), statusMb("RssAnon:"), statusMb("RssFile:"));
    if (wanted == "maps")
        for (const auto &[mb, holder] : residentHolders(12))
            std::fprintf(stderr, "    %6.1f MB %s\n", mb, holder.c_str());
}

// The set-up of memory (see the top of this file) on the photo at jpeg; the report line
// under name. withModel: the face model is loaded (and measured) before the wizard opens.
int memoryRun(const QString &jpeg, const QString &name, bool withModel)
{
    auto &nav = Navigator::instance();
    double modelMb = 0;
    if (withModel) {
        const double before = residentMb();
        wizard::FaceFinder finder;
        finder.start();
        QElapsedTimer waited;
        waited.start();
        while (!finder.ready() && !finder.unavailable() && waited.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!finder.ready()) {
            std::fprintf(stderr, "bench memory_face: the face model did not load\n");
            return 1;
        }
        modelMb = residentMb() - before;
    }
    makePhotoFolders();
    {
        PhotoSession session = nav.session();
        session.wizardEntry = WizardEntry::WithPhoto;
        nav.setSession(session);
    }
    auto *wizard = qobject_cast<wizard::WizardWindow *>(nav.open(Role::Wizard));
    if (!wizard)
        return 1;
    phase("start");
    wizard->loadPhotoFile(jpeg);
    settle();
    phase("load");
    const QString title = nav.session().title;
    const QString working = working_image_path(title);
    if (title.isEmpty() || !QFileInfo::exists(working)) {
        std::fprintf(stderr, "bench memory: the photo did not load\n");
        return 1;
    }
    // The photo as decoded: 4 bytes a pixel.
    const QSize photoSize = wizard->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"))->imageSize();
    const double decodedMb = 4.0 * photoSize.width() * photoSize.height() / (1024.0 * 1024.0);
    button(wizard, "Command1")->click();
    wizard->findChild<QLineEdit *>(QStringLiteral("Text2"))->setText(QStringLiteral("7"));
    button(wizard, "Command3")->click();
    settle();
    phase("turn");
    const QSize turnedSize = wizard->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"))->imageSize();
    if (turnedSize == photoSize) {
        std::fprintf(stderr, "bench memory: the photo did not turn\n");
        return 1;
    }
    button(wizard, "Command8")->click();
    settle();
    AppWindow *colour = nav.window(Role::Colour);
    if (!colour) {
        std::fprintf(stderr, "bench memory: the colour window did not open\n");
        return 1;
    }
    auto *slider = colour->findChild<QSlider *>(QStringLiteral("Slider1"));
    slider->setValue(10);
    settle();
    phase("colour slider");
    button(colour, "Command1")->click();
    settle();
    phase("colour save");
    wizard = qobject_cast<wizard::WizardWindow *>(nav.window(Role::Wizard));
    if (!wizard || !button(wizard, "Command7")->isVisible()) {
        std::fprintf(stderr, "bench memory: the wizard did not open again\n");
        return 1;
    }
    button(wizard, "Command7")->click();
    settle();
    phase("marking save");
    // The sample portrait's marks (head top 15, nose 225, chin 178 of 512) on the photo.
    const double scale = turnedSize.height() / 512.0;
    clickPhoto(wizard, {turnedSize.width() / 2, int(15 * scale)});
    clickPhoto(wizard, {int(225 * scale), turnedSize.height() / 2});
    clickPhoto(wizard, {turnedSize.width() / 2, int(178 * scale)});
    button(wizard, "Command5")->click();
    settle();
    phase("sizes cut");
    if (!button(wizard, "Command6")->isVisible() || !QFileInfo::exists(size_image_path(u'E', title))) {
        std::fprintf(stderr, "bench memory: the five sizes were not cut\n");
        return 1;
    }
    const double peak = bench::peakRssMb();
    if (withModel)
        std::printf("bench %s: project %.1f MB peak less the face model's %.1f MB, decoded image %.1f MB, "
                    "ratio %.2f (goal <= 2.2)\n",
                    qPrintable(bench::benchName(QStringLiteral("memory_face"))), peak - modelMb, modelMb, decodedMb,
                    (peak - modelMb) / decodedMb);
    else
        std::printf("bench %s: project %.1f MB peak, decoded image %.1f MB, ratio %.2f (goal <= 2.0)\n",
                    qPrintable(bench::benchName(name)), peak, decodedMb, peak / decodedMb);
    // Pages of the program's files (its libraries' code, fonts) count in the peak too,
    // whatever the photo's size.
    std::printf("%s: of it the program's files %.1f MB at the end\n",
                qPrintable(bench::benchName(withModel ? QStringLiteral("memory_face") : name)), statusMb("RssFile:"));
    nav.reset();
    return 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    bench::WindowEnvironment::prepareProcess();
    QApplication app(argc, argv);
    const bench::WindowEnvironment environment;
    registerAppWindows();
    wizard::registerWindows();
    colour::registerWindows();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == QStringLiteral("--memory"))
        return memoryRun(args[3], args[2], false);
    if (args.size() == 3 && args[1] == QStringLiteral("--memory-face"))
        return memoryRun(args[2], QStringLiteral("memory_face"), true);

    {
        // The memory set-ups first, each in a fresh process; only memory_face loads the
        // face model.
        const QTemporaryDir dir;
        struct Run
        {
            QString name;
            QSize size;
            bool withModel;
        };
        const Run runs[] = {{QStringLiteral("memory"), {6000, 4000}, false},
                            {QStringLiteral("memory_12mp"), {4000, 3000}, false},
                            {QStringLiteral("memory_48mp"), {8000, 6000}, false},
                            {QStringLiteral("memory_face"), {6000, 4000}, true}};
        for (const Run &run : runs) {
            const QString jpeg = dir.filePath(QStringLiteral("photo-%1.jpg").arg(run.size.width()));
            if (!QFileInfo::exists(jpeg)
                && (!dir.isValid()
                    || !bench::writeCameraJpeg(bench::makePhoto(run.size.width(), run.size.height()), jpeg, 92))) {
                std::fprintf(stderr, "bench %s: cannot write the photo\n", qPrintable(run.name));
                continue;
            }
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
            if (!run.withModel)
                childEnvironment.insert(QStringLiteral("PICTRA_FACE_MODEL"), dir.filePath(QStringLiteral("no-model")));
            child.setProcessEnvironment(childEnvironment);
            child.start(QCoreApplication::applicationFilePath(),
                        run.withModel ? QStringList{QStringLiteral("--memory-face"), jpeg}
                                      : QStringList{QStringLiteral("--memory"), run.name, jpeg});
            if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                std::fprintf(stderr, "bench %s: the run failed\n", qPrintable(run.name));
        }
    }

    const QImage photo = bench::makePhoto(6000, 4000);
    const QString title = QStringLiteral("bench.jpg");
    QDir().mkpath(photoFolder());
    QDir().mkpath(workingFolder());
    if (!imaging::saveImage(photo, working_image_path(title), 100)
        || !write_setting(kSectionAlbum, QStringLiteral("title"), title)) {
        std::fprintf(stderr, "bench_wizard: could not prepare the working image\n");
        return 1;
    }
    {
        auto &nav = Navigator::instance();
        PhotoSession session = nav.session();
        session.title = title;
        nav.setSession(session);
    }

    // Each run: the wizard opened back from the colour window, "次へ", three clicks
    // (head 800, nose 3000, chin 2800 as near as the display can point), then the
    // timed "次へ" of the confirm step.
    std::vector<double> runs;
    QImage shown;
    for (int run = 0; run <= kRuns; ++run) {
        {
            auto &nav = Navigator::instance();
            PhotoSession session = nav.session();
            session.wizardEntry = WizardEntry::BackFromColour;
            nav.setSession(session);
        }
        AppWindow *w = Navigator::instance().open(Role::Wizard);
        finishBackgroundWork(); // the working image loads on a worker
        if (!w || !button(w, "Command7")->isVisible()) {
            std::fprintf(stderr, "bench_wizard: the wizard did not open in the adjust step\n");
            return 1;
        }
        button(w, "Command7")->click();
        finishBackgroundWork();
        clickPhoto(w, {3000, 800});
        clickPhoto(w, {3000, 1900});
        clickPhoto(w, {3000, 2800});
        if (!button(w, "Command5")->isVisible()) {
            std::fprintf(stderr, "bench_wizard: the marking did not reach the confirm step\n");
            return 1;
        }
        for (const QChar code : kSizeCodes)
            QFile::remove(size_image_path(code, title));

        QElapsedTimer t;
        t.start();
        button(w, "Command5")->click();
        finishBackgroundWork();
        const double ms = t.nsecsElapsed() / 1e6;
        if (!button(w, "Command6")->isVisible() || !QFileInfo::exists(size_image_path(u'E', title))) {
            std::fprintf(stderr, "bench_wizard: the run did not reach the name step\n");
            return 1;
        }
        if (run > 0) // the first run warms up
            runs.push_back(ms);
        shown = w->findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"))->image();
        Navigator::instance().close(Role::Wizard);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    const double trimMs = median(runs);

    // Anchor: the same five crops of the same photo, cut and written at 75.
    const double head = read_setting(kSectionAlbum, QStringLiteral("head")).toDouble();
    const double nose = read_setting(kSectionAlbum, QStringLiteral("hana")).toDouble();
    const double chin = read_setting(kSectionAlbum, QStringLiteral("ago")).toDouble();
    bool written = true;
    std::vector<imaging::FileControl::Cut> cuts;
    for (const auto &trim : wizard::kSizeTrims) {
        const auto r = wizard::cropRectangle(trim, head, nose, chin);
        cuts.push_back({r.xs(), r.ys(), photoFolder() + QStringLiteral("/anchor-") + trim.code + title});
    }
    const double cropsMs = bench::medianMs(
        [&] {
            imaging::FileControl control;
            written = written && control.saveCuts(shown, cuts, 75) == imaging::FileControl::CutsEnd::Saved;
        },
        kRuns);
    if (!written) {
        std::fprintf(stderr, "bench_wizard: the anchor could not write its crops\n");
        return 1;
    }

    bench::report(QStringLiteral("wizard_trim"), trimMs, QStringLiteral("crops_q75"), cropsMs);
    std::printf("wizard_trim landmarks head %.0f, nose %.0f, chin %.0f\n", head, nose, chin);
    std::printf("wizard_trim peak memory %.0f MB\n", bench::peakRssMb());
    Navigator::instance().reset();
    return 0;
}
