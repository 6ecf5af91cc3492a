#pragma once

#include "app/navigator.h"
#include "print/sheets.h"

#include <QImage>

class QLineEdit;
class QPushButton;

namespace pictra {
class Label;
namespace imaging {
class ImageDisplay;
}
} // namespace pictra

namespace pictra::print {

// Trimming window of free-size printing: the photo with a rectangle to drag, the target
// height-to-width ratio and the ratio of the rectangle drawn, and "印刷".
class TrimmingWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit TrimmingWindow(QWidget *parent = nullptr);

    imaging::ImageDisplay *display() const { return m_display; }

    // "印刷": cuts the selection from a fresh copy of the shown photo and prints a sheet
    // of it at the entered size.
    void print();
    // "印刷プレビュー" (our own): the sheet "印刷" would print, with its own "印刷".
    void preview();

protected:
    void closing() override;

private:
    void buildControls();
    // Loads path (fallback when path cannot be read) into the display.
    void imageLoad(const QString &path, const QString &fallback);
    void image_display();
    void showLiveRatio();
    // The sheet of the entered free size.
    GridLayout printLayout() const;
    QImage cutSelection() const;

    imaging::ImageDisplay *m_display = nullptr; // ImgKitDisp1
    QLineEdit *m_liveRatio = nullptr; // Text4
    Label *m_targetRatio = nullptr; // Label2
    QPushButton *m_print = nullptr; // Command1
    QPushButton *m_finish = nullptr; // Command2
    QWidget *m_panel = nullptr; // pnl_wait
    QImage m_printed; // the cut rectangle of the last "印刷"
};

} // namespace pictra::print
