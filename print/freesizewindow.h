#pragma once

#include "app/navigator.h"

#include <functional>

class QLineEdit;

namespace pictra::print {

// Free-size entry window: the height and the width of the copies in millimetres.
class FreeSizeWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit FreeSizeWindow(const OpenArgs &args, QWidget *parent = nullptr);

    // "次へ": checks the two sizes; when they pass, opens the trimming window.
    void next();

protected:
    void closing() override;

private:
    // Changes the free size of the session and hands the session back.
    void handBack(const std::function<void(FreeSize &)> &change);
    void buildControls();

    QLineEdit *m_height = nullptr; // Text1
    QLineEdit *m_width = nullptr; // Text2
    PhotoSession m_session; // given at opening, with the size as typed
};

// The message "次へ" shows for the typed height and width, or an empty text when they
// are accepted.
QString freeSizeProblem(const QString &height, const QString &width);

// Sizes below this many millimetres are refused: the sheet would carry thousands of copies.
inline constexpr double kMinFreeSizeMm = 5.0;
// The printable band: 250 mm high, 180 mm wide.
inline constexpr double kMaxFreeHeightMm = 250.0;
inline constexpr double kMaxFreeWidthMm = 180.0;

} // namespace pictra::print
