#pragma once

#include "app/background.h"
#include "app/navigator.h"
#include "print/sheets.h"

#include <QString>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace pictra {
class CheckPanel;
class Label;
namespace imaging {
class FileControl;
class ImageDisplay;
} // namespace imaging
} // namespace pictra

namespace pictra::print {

// Print-by-size window: the five size images of the current photo, one sheet of a ticked
// size, the all-sizes sheet, and the way on to free-size printing. The five images are
// read on a worker while the window is disabled under the hourglass; closed meanwhile,
// the window goes at once and the reads are stopped.
class PrintWindow : public AppWindow
{
    Q_OBJECT
public:
    // load reads each size image (the standard one: the whole image, stopped at closing).
    explicit PrintWindow(const OpenArgs &args, PhotoLoader load = {}, QWidget *parent = nullptr);
    ~PrintWindow() override;

    // Display index 0..4 (size code A..E).
    imaging::ImageDisplay *display(int index) const { return m_displays[std::size_t(index)]; }
    // The size images are being read.
    bool isLoading() const { return m_loading; }
    // The face of the working image is being looked for.
    bool isChecking() const { return m_checking; }
    CheckPanel *checkPanel() const { return m_checks; }

    // "印刷": a sheet of the first ticked size (Check1 first).
    void printOneSize();
    // "全てのサイズ印刷".
    void printAllSizes();
    // "フリーサイズ印刷": closes this window and opens the free-size entry window.
    void freeSize();

    // Our own controls, in the band right of the layout table's: the previews of the
    // ticked size's sheet and of the all-sizes sheet, and the export of a
    // convenience-store sheet; right of them the checks of the photo.
    void previewOneSize();
    void previewAllSizes();
    // Writes the store sheet of the chosen paper, resolution and copies into the folder
    // box's folder; the file name is the photo's, the paper and the resolution.
    void exportStoreSheet();
    void chooseSheetFolder();
    // The sheet file exportStoreSheet writes.
    QString storeSheetPath() const;

protected:
    void closing() override;

private:
    void buildControls();
    // Reads the five size images on a worker, then shows them in the order A to E.
    void loadSizeImages();
    void imageLoad(imaging::Result<QImage> image);
    void image_display();
    void boxClicked(int box, bool ticked);
    void buildOwnControls();
    // The size checks at once (photo: the size of the working image the crops were cut
    // from), then, from a worker that finds the face in the working image, all of them.
    void showChecks(QSize photo);
    const SingleSize *tickedSize(QString *caption) const;

    std::array<imaging::ImageDisplay *, 5> m_displays{}; // by display index
    std::array<QCheckBox *, 5> m_boxes{}; // Check1..Check5
    std::array<QWidget *, 5> m_sizeNames{}; // the boxes' captions while they are hidden
    QWidget *m_panel = nullptr; // pnl_wait
    QPushButton *m_print = nullptr;
    QPushButton *m_finish = nullptr;
    CheckPanel *m_checks = nullptr;
    Label *m_checksTitle = nullptr;
    QComboBox *m_sheetPaper = nullptr;
    QComboBox *m_sheetDpi = nullptr;
    std::array<QSpinBox *, 5> m_sheetCopies{}; // by display index
    QLineEdit *m_sheetFolder = nullptr;

    int m_loadIndex = 0; // load_index
    bool m_missingReported = false; // the opening has reported a missing size
    qint16 m_printDisplayIndex = 0; // print_display_index
    QString m_jobText; // set by the first single-size run
    PhotoSession m_session; // given at opening
    // The settings as the opening read them: the document and the photo's area.
    SettingsSnapshot m_opening;
    PhotoLoader m_load;
    std::shared_ptr<imaging::FileControl> m_file; // the standard read, stopped at closing
    BackgroundJobs m_reads{BackgroundJobs::AtEnd::Stop}; // the size images' read
    // Sheets being written, finished also after the window goes.
    BackgroundJobs m_writes{BackgroundJobs::AtEnd::Finish};
    bool m_loading = false;
    bool m_checking = false;
};

} // namespace pictra::print
