#pragma once

#include "app/background.h"
#include "app/navigator.h"
#include "print/sheets.h"

#include <QImage>

#include <memory>

class QLineEdit;
class QPushButton;

namespace pictra {
class Label;
namespace imaging {
class FileControl;
class ImageDisplay;
} // namespace imaging
} // namespace pictra

namespace pictra::print {

// Trimming window of free-size printing: the photo with a rectangle to drag, the target
// height-to-width ratio and the ratio of the rectangle drawn, and "印刷". The photo is
// read on a worker while the wait notice stays up, and "印刷" and the preview do nothing
// meanwhile; closed meanwhile, the window goes at once and the read is stopped.
class TrimmingWindow : public AppWindow
{
    Q_OBJECT
public:
    // load reads the photo (the standard one: the whole photo, stopped at closing).
    explicit TrimmingWindow(const OpenArgs &args, PhotoLoader load = {}, QWidget *parent = nullptr);
    ~TrimmingWindow() override;

    imaging::ImageDisplay *display() const { return m_display; }
    // The photo is being read.
    bool isLoading() const { return m_loading; }

    // "印刷": cuts the selection from a fresh copy of the shown photo and prints a sheet
    // of it at the entered size.
    void print();
    // "印刷プレビュー" (our own): the sheet "印刷" would print, with its own "印刷".
    void preview();

protected:
    void closing() override;

private:
    void buildControls();
    // Reads path (fallback when path cannot be read) on a worker, then shows it.
    void imageLoad(const QString &path, const QString &fallback);
    void imageRead(QImage image);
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
    PhotoSession m_session; // given at opening, with the free size
    PhotoLoader m_load;
    std::shared_ptr<imaging::FileControl> m_file; // the standard read, stopped at closing
    BackgroundJobs m_reads{BackgroundJobs::AtEnd::Stop}; // the photo's read
    bool m_loading = false;
};

} // namespace pictra::print
