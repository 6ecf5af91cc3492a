#pragma once

#include "app/navigator.h"

#include <QUrl>

namespace pictra {

// Help window "困ったときは": the order of use and the maker's contact and manual addresses.
class HelpWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit HelpWindow(QWidget *parent = nullptr);

    // Where the two addresses come from (fixed when the program is built). The manual is
    // the one installed with the program unless the build names a web address for it:
    // manualUrl() is what the window shows (the address, or "マニュアルを開く" for the
    // installed one), manualLink() what a click on it opens.
    static QString contactEmail();
    static QString manualUrl();
    static QUrl manualLink();
    // The installed manual, found from the program's own folder.
    static QString installedManual();

private:
    void closeButton();
};

} // namespace pictra
