// colour_release: one slider release in the colour window on a 24 MP photo, until the
// display holds its new scaled pixmap, beside the slider's effect alone on the picture
// the display shows (in place). The effect on the whole photo, which runs when it is
// saved, is printed beside it.
#include "benchutil.h"
#include "benchwindows.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>

#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "colour/colourwindow.h"
#include "colour/releaseslider.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pictra;

namespace {

void releaseOnThumb(colour::ReleaseSlider *s)
{
    const QPointF at = s->handleRect().center();
    const QPointF global = s->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(s, &release);
}

} // namespace

int main(int argc, char *argv[])
{
    bench::WindowEnvironment::prepareProcess();
    QApplication app(argc, argv);
    const bench::WindowEnvironment environment;

    // The 24 MP working image; BMP so that opening the window does not dominate the run.
    const QImage photo = bench::makePhoto(6000, 4000);
    const QString title = QStringLiteral("bench.bmp");
    QDir().mkpath(workingFolder());
    if (!imaging::saveImage(photo, working_image_path(title), 100)) {
        std::fprintf(stderr, "bench_colour: could not write the working image\n");
        return 1;
    }
    {
        auto &nav = Navigator::instance();
        PhotoSession session = nav.session();
        session.title = title;
        nav.setSession(session);
    }

    // Anchor: the brightness effect alone, in place on an image held alone, as the window
    // runs it.
    QImage own = *imaging::copy(photo);
    int sign = 1;
    const double lutMs = bench::medianMs([&] {
        (void)imaging::adjustBrightness(own, 10 * sign);
        sign = -sign;
    });
    own = QImage();

    // The window's own effects, timed, to tell the effect from the rest of a release.
    std::vector<double> effectMs;
    Navigator::instance().registerWindow(Role::Colour, [&effectMs](const OpenArgs &args) {
        colour::Effects effects = colour::Effects::standard();
        effects.brightness = [&effectMs, inner = effects.brightness](QImage &image, int change) {
            QElapsedTimer t;
            t.start();
            auto r = inner(image, change);
            effectMs.push_back(t.nsecsElapsed() / 1e6);
            return r;
        };
        return new colour::ColourWindow(args, effects);
    });
    auto *w = qobject_cast<colour::ColourWindow *>(Navigator::instance().open(Role::Colour));
    // The photo is read on a worker.
    finishBackgroundWork();
    if (!w || !w->display()->hasImage()) {
        std::fprintf(stderr, "bench_colour: the colour window did not show the photo\n");
        return 1;
    }
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    auto *slider = qobject_cast<colour::ReleaseSlider *>(w->slider(colour::Adjustment::Brightness));
    imaging::ImageDisplay *display = w->display();
    int position = 0;
    bool drawn = true;
    const auto release = [&] {
        // Alternate between two positions so that every release changes the picture.
        position = position == 10 ? 0 : 10;
        slider->setValue(position);
        const qint64 before = display->scaledPixmap().cacheKey();
        releaseOnThumb(slider);
        QElapsedTimer bound;
        bound.start();
        while (display->scaledPixmap().cacheKey() == before && bound.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        drawn = drawn && display->scaledPixmap().cacheKey() != before;
    };
    const double releaseMs = bench::medianMs(release);
    if (!drawn) {
        std::fprintf(stderr, "bench_colour: a release did not redraw the display\n");
        return 1;
    }

    QImage picture = display->pictureFor(photo);
    const double pictureLutMs = bench::medianMs(
        [&] {
            (void)imaging::adjustBrightness(picture, 10 * sign);
            sign = -sign;
        },
        21);
    bench::report(QStringLiteral("colour_release"), releaseMs,
                  QStringLiteral("lut on the %1x%2 picture").arg(picture.width()).arg(picture.height()), pictureLutMs);
    std::printf("colour_release lut on the whole photo: %.1f ms (goal for the release: <= 3 ms)\n", lutMs);

    // Where a release spends its time: the effect on the picture, and the display's
    // downscale of a whole new image on its own.
    std::vector<double> sorted = effectMs;
    std::sort(sorted.begin(), sorted.end());
    std::printf("colour_release effect in the window (on the picture): %.2f ms\n", sorted[sorted.size() / 2]);
    // The first releases after the window opened run slower than later ones: the median
    // of a longer run beside it.
    const double laterMs = bench::medianMs(release, 21);
    std::printf("colour_release 21 further releases: %.1f ms\n", laterMs);
    const QSize pixmapSize = display->scaledPixmap().deviceIndependentSize().toSize();
    const double downscaleMs = bench::medianMs([&] { (void)imaging::scaleForDisplay(photo, pixmapSize); });
    std::printf("colour_release display downscale to %dx%d: %.1f ms\n", pixmapSize.width(), pixmapSize.height(),
                downscaleMs);
    std::printf("colour_release peak memory %.0f MB\n", bench::peakRssMb());
    Navigator::instance().reset();
    return 0;
}
