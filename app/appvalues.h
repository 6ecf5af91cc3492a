#pragma once

#include <QString>
#include <QtGlobal>

namespace pictra {

// Values shared by the windows for the life of the process; never stored.
// All start empty or zero.
struct AppValues
{
    QString current_image_path;   // working image path of the current photo
    QString current_title;        // file name of the current photo
    int wizard_step = 0;          // 5: opened from the main window, 4: back from the colour
                                  // window, 6: started with a photo to open, 3: handed to the
                                  // colour window; 0..3 landmark clicks
    qint16 wizard_name_changed = 0; // 1 once the wizard's name box changed after it was filled

    // Free size, in millimetres as typed; the entry window sets "0" when it opens.
    QString free_height_mm;
    QString free_width_mm;
    double free_ratio = 0.0;      // height / width, set when the entry is accepted
};

// The one instance.
AppValues &app_values();
// Back to the process-start state (tests).
void reset_app_values();

} // namespace pictra
