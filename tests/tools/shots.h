#pragma once

#include "app/navigator.h"

#include <QString>

#include <functional>

class QWidget;

namespace pictra::shots {

// Writes w, as it is drawn now, to <dir>/<name>.png.
void save(QWidget *w, const QString &dir, const QString &name);
// Processes events until the windows have painted (bounded).
void settle();

// Sample data every window reads: the sample photo, its settings, working and size images.
struct Sample
{
    QString home;
    QString photoPath; // the source photo, as the file dialog would return it
    QString title; // its file name
};

// Changes the navigator's photo session as a window hands it back.
inline void changeSession(const std::function<void(PhotoSession &)> &change)
{
    auto &nav = Navigator::instance();
    PhotoSession session = nav.session();
    change(session);
    nav.setSession(session);
}

// Each renders the windows of one folder.
void shootApp(const Sample &sample, const QString &dir);
void shootWizard(const Sample &sample, const QString &dir);
void shootColour(const Sample &sample, const QString &dir);
void shootPrint(const Sample &sample, const QString &dir);
// The adjust and head-top steps with a group photo: its face boxes, a face chosen, the
// background replaced. It loads another photo, so it comes after the others.
void shootWizardGroup(const Sample &sample, const QString &dir);

} // namespace pictra::shots
