#include "app/layout.h"
#include "app/navigator.h"
#include "app/windows.h"
#include "cli/cli.h"
#include "colour/colour.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char *argv[])
{
    // A command-line mode runs without any window.
    if (const auto status = pictra::cli::run(argc, argv))
        return *status;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pictralite"));
    QApplication::setApplicationDisplayName(QStringLiteral("PICTRA LITE"));
    // The navigator ends the application when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    pictra::layout::installFontSubstitutes();
    pictra::imaging::configureImageLimits();

    pictra::registerAppWindows();
    pictra::wizard::registerWindows();
    pictra::colour::registerWindows();
    pictra::print::registerWindows();

    if (!pictra::Navigator::instance().open(pictra::Role::Main))
        return 1;
    return app.exec();
}
