#pragma once

#include <QString>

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
    QString photoPath;   // the source photo, as the file dialog would return it
    QString title;       // its file name
};

// Each renders the windows of one folder.
void shootApp(const Sample &sample, const QString &dir);
void shootWizard(const Sample &sample, const QString &dir);
void shootColour(const Sample &sample, const QString &dir);
void shootPrint(const Sample &sample, const QString &dir);

} // namespace pictra::shots
