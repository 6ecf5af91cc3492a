#pragma once

#include "app/background.h"
#include "app/navigator.h"
#include "imaging/effects.h"
#include "imaging/result.h"

#include <QImage>

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QPushButton;
class QSlider;

namespace pictra::imaging {
class FileControl;
class ImageDisplay;
} // namespace pictra::imaging

namespace pictra::colour {

// The three effects the sliders run, each on an image it changes in place; on failure
// the image is left as it was. A release runs its effect on the picture the display
// shows at once, and on the photo itself when that is read or saved, in the order of
// the releases. The standard set calls the imaging effects.
struct Effects
{
    std::function<imaging::Result<void>(QImage &image, int change)> brightness;
    std::function<imaging::Result<void>(QImage &image, int red, int green, int blue)> colourBalance;
    std::function<imaging::Result<void>(QImage &image, const std::array<int, 5> &xs, const std::array<int, 5> &ys)>
        toneCurve;

    static Effects standard();
};

// The five sliders, in the order of their applied values.
enum class Adjustment { Brightness, Red, Green, Blue, Contrast };
inline constexpr int kAdjustmentCount = 5;

// Control points of the contrast curve for a change of the contrast slider:
// (0, 0), (64, 64 - change), (128, 128), (192, 192 + change), (255, 255), as computed
// (they may leave 0..255).
std::array<int, 5> contrastXs();
std::array<int, 5> contrastYs(int change);

// Colour window "色の調整をして下さい": brightness, red, green, blue and contrast of the
// photo with five sliders; "保存・終了" writes the result as the working image.
//
// It starts from the working image of the current title and falls back to the source
// photo stored as "file" when the working image cannot be read. A mouse-button release
// on a slider, and a move by key, wheel or click beside the thumb, applies the change
// since that slider's last applied position to the image shown at that moment;
// "保存・終了" applies what is left first.
//
// The photo is read, and written by "保存・終了", on a worker under the hourglass; the
// buttons and sliders do nothing meanwhile ("やり直し" disables the window until the photo
// shows again). Closed while it reads, the window goes at once and the read is stopped;
// closed while it writes, it goes when the write has ended.
class ColourWindow : public AppWindow
{
    Q_OBJECT
public:
    // load reads the photo (the standard one: the whole photo, stopped when the window
    // closes).
    explicit ColourWindow(const OpenArgs &args, Effects effects = Effects::standard(), PhotoLoader load = {},
                          QWidget *parent = nullptr);
    ~ColourWindow() override;

    QSlider *slider(Adjustment a) const { return m_sliders[index(a)]; }
    // The slider position last applied to the shown image.
    int appliedValue(Adjustment a) const { return m_applied[index(a)]; }
    imaging::ImageDisplay *display() const { return m_display; }
    // The photo with every applied release, as "保存・終了" writes it; null when no photo
    // is shown or an effect failed on it (the releases not yet run on it stay pending).
    QImage image();

    // The path the photo was read from at the last opening or "やり直し"; empty when
    // neither the working image nor the source photo could be read.
    const QString &photoPath() const { return m_photoPath; }
    // The photo is being read or written on a worker.
    bool isBusy() const { return m_busy; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    static constexpr int index(Adjustment a) { return static_cast<int>(a); }

    void buildControls();
    // Reads the photo on a worker; photoRead shows it.
    void loadAndShowPhoto();
    void photoRead(QImage photo, const QString &path);
    // The hourglass while work runs, and back.
    void setBusy(bool busy);
    void applySlider(int i);
    // Runs the pending releases on the photo, in order; false when one fails.
    bool runPending();
    // The display's picture of the photo with every applied release, at its present size.
    void showPicture();
    // A move that is not a drag (keys, wheel, click beside the thumb), applied once the
    // event loop is back.
    void applyLater(int i);
    // Every slider whose position is not the applied one.
    void applyPending();
    void redo();
    void saveAndFinish();
    // The end of "保存・終了": on to the wizard, or the failure.
    void saved(bool saved);
    void cancel();
    // The wizard opens at its adjust step when it takes over again.
    void handBackToWizard();
    // Lets go of the photo once the window has closed.
    void releasePhoto();

    PhotoSession m_session; // given at opening, handed back to the wizard
    Effects m_effects;
    PhotoLoader m_load;
    std::shared_ptr<imaging::FileControl> m_file; // the standard read, stopped at closing
    BackgroundJobs m_reads{BackgroundJobs::AtEnd::Stop}; // the photo's read
    BackgroundJobs m_saves{BackgroundJobs::AtEnd::Finish}; // the adjusted photo's save
    bool m_busy = false;
    bool m_saving = false;
    bool m_closeWhenIdle = false; // closed while saving
    imaging::ImageDisplay *m_display = nullptr;
    std::array<QSlider *, kAdjustmentCount> m_sliders{};
    std::array<int, kAdjustmentCount> m_applied{};
    std::array<bool, kAdjustmentCount> m_applyPending{};
    QPushButton *m_redo = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
    QString m_photoPath;
    // The photo, held here alone so that the effects change it where it lies, and the
    // releases applied to the shown picture but not yet to it.
    QImage m_photo;
    QImage m_picture;
    std::vector<std::function<imaging::Result<void>(QImage &)>> m_pending;
};

} // namespace pictra::colour
