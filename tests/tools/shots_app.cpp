#include "shots.h"

#include "app/navigator.h"
#include "app/progresswindow.h"

namespace pictra::shots {

void shootApp(const Sample &, const QString &dir)
{
    auto &nav = Navigator::instance();

    save(nav.open(Role::Main), dir, QStringLiteral("Form1"));

    save(nav.open(Role::Help), dir, QStringLiteral("Form4"));
    nav.close(Role::Help);

    nav.showWait();
    save(nav.window(Role::Wait), dir, QStringLiteral("Form2"));
    nav.closeWait();

    if (auto *progress = qobject_cast<ProgressWindow *>(nav.open(Role::Progress))) {
        progress->setPercent(42);
        save(progress, dir, QStringLiteral("Form6"));
        progress->finish();
    }

    // Closes the main window while it opens; its close box brings the main window back.
    if (AppWindow *entry = nav.open(Role::NameEntry)) {
        save(entry, dir, QStringLiteral("readfrm6"));
        entry->close();
    }
    nav.close(Role::Main);
}

} // namespace pictra::shots
