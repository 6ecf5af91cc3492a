// main_open: the main window opened with a 24 MP working image until its picture shows,
// the working image written as the program writes it (with its thumbnail), beside a whole
// decode of that working image (what showing it cost before).
// main_open_cold: the same without a thumbnail (a working image from an older version),
// which is decoded reduced for the box.
#include "benchutil.h"
#include "benchwindows.h"

#include <QApplication>
#include <QDir>

#include "app/controls.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/files.h"
#include "imaging/thumbnails.h"

#include <cstdio>

using namespace pictra;

int main(int argc, char *argv[])
{
    bench::WindowEnvironment::prepareProcess();
    QApplication app(argc, argv);
    const bench::WindowEnvironment environment;
    registerAppWindows();

    const QImage photo = bench::makePhoto(6000, 4000);
    const QString title = QStringLiteral("bench.jpg");
    QDir().mkpath(photoFolder());
    QDir().mkpath(workingFolder());
    if (!imaging::saveImage(photo, working_image_path(title), 100)
        || !imaging::storeThumbnail(working_image_path(title), photo)
        || !write_setting(kSectionAlbum, QStringLiteral("title"), title)) {
        std::fprintf(stderr, "bench_main: could not prepare the working image\n");
        return 1;
    }

    bool shown = true;
    const auto open = [&] {
        auto &nav = Navigator::instance();
        AppWindow *w = nav.open(Role::Main);
        auto *picture = w ? w->findChild<PictureBox *>() : nullptr;
        shown = shown && picture && picture->hasPicture();
        nav.close(Role::Main);
        QCoreApplication::processEvents();
    };
    const double openMs = bench::medianMs(open);
    // The thumbnails gone, as for a working image an older version wrote.
    if (!QDir(imaging::thumbnailFolder()).removeRecursively()) {
        std::fprintf(stderr, "bench_main: could not remove the thumbnails\n");
        return 1;
    }
    const double coldMs = bench::medianMs(open);
    if (!shown) {
        std::fprintf(stderr, "bench_main: the main window did not show the working image\n");
        return 1;
    }
    bool decoded = true;
    const double decodeMs =
        bench::medianMs([&] { decoded = decoded && imaging::loadImage(working_image_path(title)).ok(); });
    bench::report(QStringLiteral("main_open"), openMs, QStringLiteral("whole decode"), decodeMs);
    bench::report(QStringLiteral("main_open_cold"), coldMs, QStringLiteral("whole decode"), decodeMs);
    Navigator::instance().reset();
    return decoded ? 0 : 1;
}
