// Renders every window to PNG files in the folder given as argument, with a sample
// photo and sample settings in a temporary HOME.
#include "shots.h"

#include "app/background.h"
#include "app/layout.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/trimming.h"
#include "wizard/wizard.h"

#include "tests/support/allwindows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdio>

namespace pictra::shots {

void save(QWidget *w, const QString &dir, const QString &name)
{
    if (!w)
        return;
    settle();
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!w->grab().save(path))
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
    else
        std::printf("%s\n", qPrintable(path));
}

void settle()
{
    // Windows read their photos on workers.
    finishBackgroundWork();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 50)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace pictra::shots

using namespace pictra;

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshots DIR\n");
        return 2;
    }
    const QString dir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(dir);

    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    setSettingsFile(SettingsStore::defaultFilePath());

    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    layout::installFontSubstitutes();
    imaging::configureImageLimits();
    Navigator::instance().setQuitHandler([] {});

    // The sample: the portrait as chosen in the wizard, its working image, the five size
    // images cut from its landmarks (head 15, nose 225, chin 178) and a stored name.
    shots::Sample sample;
    sample.home = home.path();
    sample.title = QStringLiteral("portrait.jpg");
    QDir().mkpath(home.path() + QStringLiteral("/Pictures"));
    sample.photoPath = home.path() + QStringLiteral("/Pictures/") + sample.title;
    auto photo = imaging::loadImage(QStringLiteral(PICTRA_TEST_DATA "/portrait-astronaut.png"));
    if (!photo) {
        std::fprintf(stderr, "screenshots: sample photo: %s\n", qPrintable(photo.failure().reason));
        return 1;
    }
    QDir().mkpath(photoFolder());
    QDir().mkpath(workingFolder());
    bool ok = bool(imaging::saveImage(*photo, sample.photoPath, 100));
    ok = ok && bool(imaging::saveImage(*photo, working_image_path(sample.title), 100));
    for (const auto &trim : wizard::kSizeTrims) {
        const auto r = wizard::cropRectangle(trim, 15, 225, 178);
        auto cut = imaging::cutPolygon(*photo, r.xs(), r.ys());
        ok = ok && cut && imaging::saveImage(*cut, size_image_path(trim.code, sample.title), 75);
    }
    ok = ok && write_setting(kSectionAlbum, QStringLiteral("file"), sample.photoPath);
    ok = ok && write_setting(kSectionAlbum, QStringLiteral("title"), sample.title);
    ok = ok && write_setting(kSectionAlbum, QStringLiteral("head"), QStringLiteral("15"));
    ok = ok && write_setting(kSectionAlbum, QStringLiteral("hana"), QStringLiteral("225"));
    ok = ok && write_setting(kSectionAlbum, QStringLiteral("ago"), QStringLiteral("178"));
    ok = ok && write_setting(kSectionAlbumData, working_image_path(sample.title), QStringLiteral("山田　花子"));
    if (!ok) {
        std::fprintf(stderr, "screenshots: could not prepare the sample\n");
        return 1;
    }
    shots::changeSession([&](PhotoSession &session) { session.title = sample.title; });

    test::registerAllWindows();

    shots::shootApp(sample, dir);
    shots::shootWizard(sample, dir);
    shots::shootColour(sample, dir);
    shots::shootPrint(sample, dir);
    shots::shootWizardGroup(sample, dir);
    Navigator::instance().reset();
    return 0;
}
