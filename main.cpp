#include "app/layout.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/startup.h"
#include "app/windows.h"
#include "cli/cli.h"
#include "colour/colour.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    // The photo folders and the settings live in the home folder.
    if (QString why; !pictra::ensureHomeFolder(&why)) {
        std::fprintf(stderr, "pictralite: %s\n", why.toLocal8Bit().constData());
        return 1;
    }
    // A command-line mode runs without any window.
    if (const auto status = pictra::cli::run(argc, argv))
        return *status;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pictralite"));
    // The navigator ends the application when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    const pictra::StartArguments start = pictra::parseStartArguments(QApplication::arguments());
    if (!start.understood) {
        std::fputs(pictra::cli::usageText().toLocal8Bit().constData(), stderr);
        return pictra::cli::kBadUsage;
    }

    pictra::setUpDesktop();
    pictra::layout::installFontSubstitutes();
    pictra::imaging::configureImageLimits();

    pictra::registerAppWindows();
    pictra::wizard::registerWindows();
    pictra::colour::registerWindows();
    pictra::print::registerWindows();

    if (start.photo) {
        // Once the event loop runs, so that closing the wizard during the load ends it.
        QTimer::singleShot(0, &app, [photo = *start.photo] {
            if (!pictra::wizard::openWithPhoto(photo))
                QCoreApplication::exit(1);
        });
    } else if (!pictra::Navigator::instance().open(pictra::Role::Main)) {
        return 1;
    }
    return app.exec();
}
