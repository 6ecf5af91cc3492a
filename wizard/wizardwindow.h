#pragma once

#include "app/background.h"
#include "app/headsize.h"
#include "app/navigator.h"
#include "imaging/files.h"
#include "imaging/setaside.h"
#include "outline/outline.h"
#include "wizard/markoverlay.h"
#include "wizard/steps/step.h"

#include <QFuture>
#include <QImage>
#include <QPoint>
#include <QRectF>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;
class QLineEdit;
class QPushButton;

namespace pictra {
class CheckPanel;
class Label;
class Shape;
namespace imaging {
class ImageDisplay;
}
} // namespace pictra

namespace pictra::wizard {

class FaceFinder;
class GuidePicture;
class Loupe;

// The set-up wizard "ぴたっと！証明写真": load and turn the photo, mark the head top, the
// nose and the chin, check the trimming preview, cut the five sizes, give the name.
// Each step is an object of its own (wizard/steps/) that shows its controls and handles
// them; the window keeps the shared controls, the jobs on workers and the step list. The
// session's wizard entry steers the opening (the load step from the main window or with
// a photo to open, the adjust step back from the colour window), and the wizard counts
// the landmark clicks itself (0 head top, 1 nose, 2 chin, 3 after the chin).
class WizardWindow : public AppWindow
{
    Q_OBJECT
public:
    // openingLoad reads the stored photo at opening (the standard one: the whole photo
    // through the wizard's own file control, stopped at closing).
    explicit WizardWindow(const OpenArgs &args, PhotoLoader openingLoad = {}, QWidget *parent = nullptr);
    // With steps in place of the standard ones.
    WizardWindow(const OpenArgs &args, PhotoLoader openingLoad, const std::vector<StepFactory> &steps,
                 QWidget *parent = nullptr);
    ~WizardWindow() override;

    // The step shown.
    StepId currentStep() const;
    // The step shown is done: the next one in the list.
    void advance();

    // Decodes the photo's kept bytes for a later turn under the turn's stop (the standard
    // one: a file control's loadBytes).
    using BytesDecoder =
        std::function<imaging::Result<QImage>(const QByteArray &bytes, const imaging::StopToken &stop)>;
    void setTurnDecoder(BytesDecoder decoder) { m_turnDecoder = std::move(decoder); }

    // "読込み" with path in place of the file dialog's answer.
    void loadPhotoFile(const QString &path);

    // Landmark clicks taken since marking started: 0 head top next ... 3 all three; -1
    // before marking starts.
    int landmarkClicks() const { return m_clicks; }
    // The name box was edited since the name step filled it.
    bool nameChangedSinceFilled() const { return m_nameChanged; }
    // A load, save or turn is running on a worker; buttons and clicks do nothing meanwhile.
    bool isBusy() const { return m_busy; }

    // The automatic marks' notes and the chin refusal.
    static const QString kSeveralFaces;
    static const QString kNoFace;
    static const QString kHeadEstimated;
    // Beside the angle box, where its proposal comes from (%1: the angle as typed).
    static const QString kTiltProposed;
    static const QString kSidewaysProposed;
    static const QString kChinAboveHead;
    // The head-top step's note when its face is not the one the background was kept for.
    static const QString kBackgroundOther;

    // For the steps: the shared texts, the photo's keyboard, the marks.
    void setHeading(const QString &text);
    void setInstruction(const QString &text);
    void focusPhoto();
    void clearMarks();

    // The face search of the shown photo (the adjust step's background choice listens).
    FaceFinder &faces() const { return *m_faces; }

    // The steps' handlers.
    void loadPhoto(const std::optional<QString> &given = std::nullopt); // "読込み"
    void acceptPhoto(); // "OK"
    void turnPhoto(); // "回転"
    // "背景を変える": source's background replaced with colour on a worker, the progress
    // window shown; the result is shown, written as the working image like a turn, and
    // given to done. After "中止" nothing changes; a refusal shows its message.
    void replaceBackground(const QImage &source, const outline::Face &face, QRgb colour,
                           std::function<void(const QImage &shown)> done);
    // "元に戻す": photo shown again and written as the working image.
    void restorePhoto(const QImage &photo);
    // The shown photo's background was kept for the person whose face box is box (photo
    // pixels): the head-top step says so when another face is chosen there.
    void keepBackgroundFor(const QRectF &box);
    // The boxes of the faces found drawn over the photo, the chosen one marked (none:
    // no boxes); the head-top step draws its own.
    void showFaceBoxes(std::vector<QRectF> boxes, std::optional<size_t> chosen);
    // Another face was chosen by a click (FaceFinder::choose()): the proposals follow it.
    void faceChosen() { facesFound(); }
    // "調整に戻る" of the head-top step, before its click: the adjust step again.
    void backToAdjust();
    void openColour(); // "色・明るさ"
    void startMarking(); // "次へ" of the adjust step
    void redoMarking(); // "やり直し"
    void trimSizes(); // "次へ" of the confirm step
    // The document the sizes are cut for, the checks shown again; stored when the sizes
    // are written, and so kept for the next photo.
    Document document() const { return m_document; }
    void chooseDocument(Document document);
    void saveName(); // "保存"
    void nameEdited();

protected:
    void closing() override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    class Busy;

    // The ways from one step to another other than to the next.
    enum class Way { Next, Redo, FromColour, BackToAdjust };

    void buildControls(const SettingsSnapshot &settings);
    // Takes the way from the current step: shows the controls of the step it leads to,
    // hides every other step's, and enters it.
    void go(Way way);
    void showStep(std::size_t index, bool redo);

    // Opening: reads the working image of the stored title on a worker and shows it; back
    // from the colour window, the adjust step follows once it is shown.
    void showWorkingImage();

    // True when loading path may write the working image of title: it does not exist, it
    // was made from the same source file, or the user said OK to replacing it.
    bool mayReplaceWorkingImage(const QString &path, const QString &title);
    // The photo at path (file name title) is loaded and its working image written.
    void photoLoaded(const QString &path, const QString &title);
    // The five size images are written: the name step.
    void sizesWritten();
    void photoClicked(QPoint imagePixel);

    // Automatic marks: a search of the shown photo has ended.
    void facesFound();
    void sidewaysFound();
    void searchSideways(int degrees);
    void proposeAngle(const QString &angle, const QString &note);
    // The photo shown becomes the one later turns are made from (an edit replaced it).
    void rebaseTurns();
    // Turns start again from a photo just decoded from bytes (pixels when there are none).
    void setTurnBase(std::shared_ptr<const imaging::SetAsideBytes> bytes, const QImage &pixels);
    // Writes the photo an edit showed as the working image; its bytes then become what
    // later turns are made from.
    void saveRebased(std::shared_ptr<Busy> busy);
    // A turn stopped after its work had ended: the photo shown before it, made again on a
    // worker from what turns are made from, is shown again.
    void showUnturned(std::shared_ptr<Busy> busy);
    // "自動で設定": the three proposed marks stored as three clicks would store them.
    void placeProposedMarks();
    // The marks of the confirm step corrected by a drag or the keyboard: one key stored
    // and the preview made again, as a new click of that landmark would; false (after
    // the message) for a chin at or above the head top.
    bool correctMark(MarkOverlay::Line line, int value);
    bool markingStep() const;
    bool photoMouse(QEvent *event);
    bool photoKey(QKeyEvent *event);
    void showLoupe(QPoint imagePixel, QPoint widgetPoint);

    void makePreview();
    // The checks of the shown photo: the sizes from the marks, the face's from the points
    // of its automatic search once that has ended.
    void showChecks();
    // Writes the shown photo to the current working image at quality 75 on a worker, then
    // calls then(saved) unless the window is closing meanwhile.
    // written, when given, gets the bytes of the file written, set aside.
    using KeptBytes = std::shared_ptr<const imaging::SetAsideBytes>;
    void saveShownPhoto(std::shared_ptr<Busy> busy, std::function<void(bool saved)> then,
                        std::shared_ptr<KeptBytes> written = nullptr);
    // Runs work on a worker while busy is held, with the stop token of its job (made now,
    // so that "中止" before it starts is kept); then gets its result on this thread, none
    // when the job was stopped before it started or could not allocate. Returns the token.
    template <typename T>
    imaging::StopToken inBackground(std::shared_ptr<Busy> busy, std::function<T(const imaging::StopToken &)> work,
                                    std::function<void(std::optional<T>)> then);
    void reportProgress(int percent);
    // False (after the alert) when a settings write failed.
    bool store(const QString &section, const QString &key, const QString &value);
    // One landmark stored and set in the session; false after the alert.
    bool storeMark(Landmark which, int value);

    imaging::FileControl m_file; // used by one worker at a time
    PhotoLoader m_openingLoad;
    BytesDecoder m_turnDecoder;
    BackgroundJobs m_jobs; // stopped and waited for at destruction
    bool m_stopRequested = false; // "中止" was pressed during the running load
    std::shared_ptr<std::atomic<bool>> m_backgroundStop; // stops the running background replace
    std::vector<std::unique_ptr<WizardStep>> m_steps; // in their order
    std::size_t m_shown = 0; // index of the step shown
    FaceFinder *m_faces = nullptr;
    MarkOverlay *m_marks = nullptr;
    Loupe *m_loupe = nullptr;
    QString m_suggestedAngle; // the text the eye line put in the angle box
    // No face upright: the photo is searched again turned a quarter clockwise, then
    // counter-clockwise; a face found there proposes that quarter turn.
    FaceFinder *m_sideways = nullptr;
    QImage m_sidewaysCopy; // the turned reduced copy being searched
    qint64 m_sidewaysOf = 0; // cacheKey of the shown photo it was made from
    int m_sidewaysTurn = 0; // degrees of the copy: 90, -90, 0 when none is searched
    Label *m_angleNote = nullptr; // where the proposal comes from
    std::optional<MarkOverlay::Line> m_dragging;
    std::atomic<bool> m_busy = false; // a file operation or turn is running
    bool m_closeWhenIdle = false;
    // False from the start of destruction on: work ending later leaves the window alone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    PhotoSession m_session; // given at opening, handed back when changed
    // The settings as the opening read them, for what the opening shows once its photo
    // is decoded.
    SettingsSnapshot m_opening;
    QString m_storedName; // of the photo, as the name step found it or stored it
    int m_clicks = -1; // landmark clicks, 0..3; -1 while not marking
    bool m_nameChanged = false; // the name box was edited after it was filled

    // The photo as a load, the opening or an edit put it in the display, and the sum of
    // the turns made since (hundredths of a degree, within one full turn): each turn is
    // made from it. It is kept as the file bytes it was decoded from, set aside outside
    // memory and decoded again for a turn, so that a turned photo is not held twice; as
    // pixels only when no bytes are known (a loader of the opening's own).
    std::shared_ptr<const imaging::SetAsideBytes> m_baseBytes;
    QImage m_basePixels;
    int m_turnedBy = 0;
    // Where the photo's own pixels lie: in the photo as loaded, and in the one shown.
    PhotoArea m_unturnedArea;
    PhotoArea m_area;
    imaging::ImageDisplay *m_photo = nullptr; // Ik5Disp1
    imaging::ImageDisplay *m_preview = nullptr; // Ik5Disp2
    Label *m_heading = nullptr; // Label1
    Label *m_instruction = nullptr; // Label2
    Label *m_loadHint = nullptr; // Label3
    Label *m_adjustHint = nullptr; // Label4
    Label *m_band = nullptr; // Label5
    Label *m_landmark = nullptr; // Label6
    Label *m_degrees = nullptr; // Label7
    CheckPanel *m_checks = nullptr; // the photo's checks, beside the preview
    Document m_document = Document::General;
    QLineEdit *m_name = nullptr; // Text1(1)
    QLineEdit *m_angle = nullptr; // Text2
    GuidePicture *m_guides[4] = {}; // Image1 .. Image4
    Shape *m_chinLine = nullptr; // Frame4
    Shape *m_headLine = nullptr; // Frame5
    Shape *m_centreLine = nullptr; // Frame6
    QPushButton *m_ok = nullptr; // Command1
    QPushButton *m_load = nullptr; // Command2
    QPushButton *m_turn = nullptr; // Command3
    QPushButton *m_redo = nullptr; // Command4
    QPushButton *m_trim = nullptr; // Command5
    QPushButton *m_save = nullptr; // Command6
    QPushButton *m_next = nullptr; // Command7
    QPushButton *m_colour = nullptr; // Command8
    QPushButton *m_auto = nullptr; // "自動で設定"
    Label *m_autoNote = nullptr; // what the search found
    // The shown photo (its cacheKey) whose background was kept for the face in the box.
    std::optional<std::pair<qint64, QRectF>> m_backgroundFor;
    Label *m_backgroundOther = nullptr; // kBackgroundOther
    QPushButton *m_backToAdjust = nullptr; // "調整に戻る"
};

} // namespace pictra::wizard
