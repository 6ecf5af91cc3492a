#pragma once

#include "app/navigator.h"

namespace pictra {

// Help window "困ったときは": the order of use and the maker's contact and manual addresses.
class HelpWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit HelpWindow(QWidget *parent = nullptr);

    // Where the two addresses come from (fixed when the program is built).
    static QString contactEmail();
    static QString manualUrl();

private:
    void closeButton();
};

} // namespace pictra
