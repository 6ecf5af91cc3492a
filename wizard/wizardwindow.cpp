#include "wizard/wizardwindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTransform>

#include <atomic>
#include <cmath>
#include <optional>
#include <utility>

#include "app/background.h"
#include "app/controls.h"
#include "app/headsize.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/thumbnails.h"
#include "wizard/angleinput.h"
#include "wizard/backgroundchoice.h"
#include "wizard/facefinder.h"
#include "wizard/guidepicture.h"
#include "wizard/loupe.h"
#include "wizard/trimming.h"

#include "app/checkpanel.h"
#include "app/checks.h"
#include "app/sizecuts.h"

namespace pictra::wizard {

namespace {

// The check panel's place right of the layout table's window (twips), under the
// confirm step's document choice.
constexpr int kChecksLeft = 9870;
constexpr int kChecksTop = 2520;
constexpr int kChecksWidth = 5700;
constexpr int kChecksHeight = 3780;

const QString kNoAngle = QStringLiteral("角度が入力されていません");
// Title, then the source photo its working image was made from.
const QString kReplaceOther = QStringLiteral("同じファイル名「%1」の別の写真（%2）から作った画像があります。\n"
                                             "読み込むと、その画像と切り抜いたサイズの画像が置き換わります。"
                                             "よろしいですか？");

// Which source photo each working image was made from: working image path -> source path.
const QString kSectionAlbumSource = QStringLiteral("album_source");

// Back colours, &H00BBGGRR&.
constexpr QColor kHeadingBack = layout::vb(0x00FF8080);
constexpr QColor kPale = layout::vb(0x00FFC0C0);

Shape *makeGuideLine(QWidget *parent, const char *name, int l, int t, int w, int h)
{
    auto *line = makeControl<Shape>(parent, name, l, t, w, h);
    line->setBorderColour(QColor());
    line->setFillColour(Qt::black);
    return line;
}

// The three landmarks as the marking stored them; false when one does not read as a number.
bool readLandmarks(const Landmarks &marks, double &head, double &nose, double &chin)
{
    if (!marks.complete())
        return false;
    head = *marks.head;
    nose = *marks.hana;
    chin = *marks.ago;
    return true;
}

bool sameFile(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    const QString canonical = QFileInfo(a).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}

} // namespace

const QString WizardWindow::kSeveralFaces = QStringLiteral("＊顔が%1人分見つかりました。枠をクリックして選べます");
const QString WizardWindow::kHeadEstimated = QStringLiteral("＊てっぺんは推定です。線を確かめて下さい");
const QString WizardWindow::kNoFace = QStringLiteral("＊顔が見つかりませんでした。写真をクリックして下さい");
const QString WizardWindow::kTiltProposed = QStringLiteral("＊目の傾きから %1° を提案");
const QString WizardWindow::kSidewaysProposed = QStringLiteral("＊写真が横向きなので %1° を提案");
const QString WizardWindow::kChinAboveHead = QStringLiteral("アゴがてっぺんより上にあります。");
const QString WizardWindow::kBackgroundOther =
    QStringLiteral("＊背景は別の人に合わせて変えてあります。「調整に戻る」で変え直せます");

// Marks a file operation or turn as running: the wizard's buttons and photo clicks do
// nothing meanwhile, and a close asked for meanwhile happens when it ends. Work that
// goes on in the background shares one Busy until its last step has run.
class WizardWindow::Busy
{
public:
    explicit Busy(WizardWindow *w)
        : m_w(w)
        , m_alive(w->m_alive)
    {
        m_w->m_busy = true;
    }
    ~Busy()
    {
        // Gone already, or going (its children, the jobs' watchers, go last), when work
        // outlived its window.
        if (!*m_alive)
            return;
        m_w->m_busy = false;
        if (m_w->m_closeWhenIdle) {
            m_w->m_closeWhenIdle = false;
            m_w->close();
        }
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    WizardWindow *m_w;
    std::shared_ptr<const bool> m_alive;
};

WizardWindow::WizardWindow(const OpenArgs &args, PhotoLoader openingLoad, QWidget *parent)
    : WizardWindow(args, std::move(openingLoad), standardSteps(), parent)
{}

WizardWindow::WizardWindow(const OpenArgs &args, PhotoLoader openingLoad, const std::vector<StepFactory> &steps,
                           QWidget *parent)
    : AppWindow(Role::Wizard, parent)
    , m_openingLoad(std::move(openingLoad))
    , m_turnDecoder([](const QByteArray &bytes, const imaging::StopToken &stop) {
        return imaging::FileControl().loadBytes(bytes, stop);
    })
    , m_session(args.session())
    , m_opening(args.settings())
{
    buildControls(m_opening);
    for (const StepFactory &make : steps)
        m_steps.push_back(make(*this));
    // Reports come from the worker that runs the load or save.
    m_file.onProgress = [this](int percent) { postTo(this, [this, percent] { reportProgress(percent); }); };
    // The model loads while the wizard is in use; the manual marking never waits for it.
    m_faces = new FaceFinder(this);
    connect(m_faces, &FaceFinder::found, this, [this] { facesFound(); });
    m_faces->start();
    m_sideways = new FaceFinder(this);
    connect(m_sideways, &FaceFinder::found, this, [this] { sidewaysFound(); });

    showStep(0, false);
    // Started with a photo to open: its load follows, so the stored one is not shown.
    if (m_session.wizardEntry != WizardEntry::WithPhoto)
        showWorkingImage();
}

WizardWindow::~WizardWindow()
{
    *m_alive = false;
    // The workers use the file control: queued jobs are dropped, the running one stops at
    // its next check and ends before the window goes.
    m_jobs.stopAll();
}

template <typename T>
imaging::StopToken WizardWindow::inBackground(std::shared_ptr<Busy> busy,
                                              std::function<T(const imaging::StopToken &)> work,
                                              std::function<void(std::optional<T>)> then)
{
    auto out = std::make_shared<std::optional<T>>();
    const imaging::StopToken stop = m_file.newJob();
    m_jobs.add(runInBackground(
        this,
        [out, stop, work = std::move(work)] {
            try {
                out->emplace(work(stop));
            } catch (const std::bad_alloc &) {
                // Left empty: the caller treats it as a failure.
            }
        },
        [out, busy = std::move(busy), then = std::move(then)]() mutable {
            // Held until then has run, released right after it.
            const std::shared_ptr<Busy> held = std::move(busy);
            then(std::move(*out));
        },
        stop));
    return stop;
}

void WizardWindow::buildControls(const SettingsSnapshot &settings)
{
    setObjectName(QStringLiteral("Form7"));
    setWindowTitle(QStringLiteral("ぴたっと！証明写真"));
    layout::setColours(this, layout::kWindowGrey);
    setAutoFillBackground(true);
    // Sizable border; the controls keep their places.
    // Right of the layout table's 9810 twips: the checks of the confirm step.
    resize(layout::px(kChecksLeft + kChecksWidth + 120), layout::px(6435));
    layout::moveOnScreen(this, 180, 465);

    m_photo = makeControl<imaging::ImageDisplay>(this, "Ik5Disp1", 360, 360, 4455, 5295);

    // The band lies behind the heading and the instruction.
    m_band = makeLabel(this, "Label5", QString(), 5160, 840, 4455, 495, 9, kPale, Qt::black);
    m_heading = makeLabel(this, "Label1", QString(), 5160, 480, 4455, 495, 18, kHeadingBack, Qt::white);
    m_instruction = makeLabel(this, "Label2", QString(), 5160, 1080, 4455, 1455, 20.25, kPale, Qt::black);
    m_adjustHint = makeLabel(this, "Label4", QString(), 5040, 2760, 4815, 1455, 14.25, kPale, Qt::black);
    m_loadHint =
        makeLabel(this, "Label3", QString(), 5040, 3840, 4815, 975, 11.25, layout::kWindowGrey, layout::vb(0x00404040));
    m_landmark = makeLabel(this, "Label6", QString(), 6840, 2760, 2775, 975, 36, layout::kWindowGrey,
                           layout::vb(0x000000FF), Qt::AlignHCenter | Qt::AlignTop);

    const char *guideNames[4] = {"Image1", "Image2", "Image3", "Image4"};
    const GuidePicture::Kind kinds[4] = {GuidePicture::Kind::HeadTop, GuidePicture::Kind::Nose,
                                         GuidePicture::Kind::Chin, GuidePicture::Kind::Lines};
    for (int i = 0; i < 4; ++i) {
        m_guides[i] = new GuidePicture(kinds[i], this);
        m_guides[i]->setObjectName(QString::fromLatin1(guideNames[i]));
        if (i < 3)
            layout::place(m_guides[i], 5160, 2760, 1515, 2055);
        else
            layout::place(m_guides[i], 5160, 2760, 2295, 2655);
    }

    m_preview = makeControl<imaging::ImageDisplay>(this, "Ik5Disp2", 7560, 2760, 2070, 2655);
    m_checks = makeControl<CheckPanel>(this, "checkPanel", kChecksLeft, kChecksTop, kChecksWidth, kChecksHeight);
    m_checks->setVisible(false);
    m_document = storedDocument(settings);
    // Guide lines over the preview: centre, head top, chin.
    m_centreLine = makeGuideLine(this, "Frame6", 8595, 2640, 15, 2775);
    // Both end at the preview's right edge (7560 + 2070), short of the checks beside it.
    m_headLine = makeGuideLine(this, "Frame5", 6720, 3170, 7560 + 2070 - 6720, 15);
    m_chinLine = makeGuideLine(this, "Frame4", 7200, 4750, 7560 + 2070 - 7200, 15);

    m_name = makeControl<QLineEdit>(this, "Text1(1)", 5160, 1800, 4455, 735);
    m_name->setFont(layout::font(21.75, true));
    layout::setColours(m_name, kPale);
    selectOnFocus(m_name, kNameNotSet);

    m_load = makeButton(this, "Command2", QStringLiteral("読込み"), 5760, 2880, 1815, 735, layout::font(18, true));
    m_ok = makeButton(this, "Command1", QStringLiteral("OK"), 7920, 2880, 1575, 735, layout::font(18, true));
    m_angle = makeControl<QLineEdit>(this, "Text2", 6720, 3480, 735, 375);
    m_angle->setFont(layout::font(14.25, true));
    // Under the angle box, in the hint's band, left of "回転".
    m_angleNote = makeLabel(this, "angleNote", QString(), 5040, 3870, 3195, 330, 9, QColor(), Qt::black);
    m_angleNote->setVisible(false);
    m_degrees = makeLabel(this, "Label7", QString(), 7560, 3480, 375, 375, 14.25, kPale, Qt::black);
    m_degrees->setText(QStringLiteral("度"));
    m_turn = makeButton(this, "Command3", QStringLiteral("回転"), 8280, 3480, 1335, 615, layout::font(14.25, true),
                        kHeadingBack);
    m_colour =
        makeButton(this, "Command8", QStringLiteral("色・明るさ"), 8280, 4320, 1335, 735, layout::font(12, true));
    m_next = makeButton(this, "Command7", QStringLiteral("次へ"), 8040, 5520, 1575, 735, layout::font(14.25, true));
    m_redo = makeButton(this, "Command4", QStringLiteral("やり直し"), 6120, 5640, 1335, 615, layout::font(11.25, true));
    m_trim = makeButton(this, "Command5", QStringLiteral("次へ"), 7800, 5640, 1695, 615, layout::font(11.25, true));
    m_save = makeButton(this, "Command6", QStringLiteral("保存"), 8640, 2760, 975, 615, layout::font(11.25, true));

    connect(m_photo, &imaging::ImageDisplay::clicked, this, [this](QPoint p) {
        // Before the head top is clicked, a click in another face's box chooses that face.
        if (!m_busy && currentStep() == StepId::HeadTop && m_clicks == 0 && m_marks->faceBoxes().size() > 1
            && m_faces->resultFor() == m_photo->image().cacheKey()
            && m_faces->chooseAt(QPointF(p) + QPointF(0.5, 0.5))) {
            m_marks->setCrossHair(std::nullopt);
            facesFound();
            return;
        }
        photoClicked(p);
    });

    // Below the photo, where no other control lies.
    m_auto =
        makeButton(this, "CommandAuto", QStringLiteral("自動で設定"), 360, 5760, 1695, 495, layout::font(11.25, true));
    m_autoNote = makeLabel(this, "LabelAuto", QString(), 2160, 5640, 2655, 780, 9, layout::kWindowGrey, Qt::black);
    m_autoNote->setWordWrap(true);
    connect(m_auto, &QPushButton::clicked, this, [this] { placeProposedMarks(); });
    // Head-top step: under the landmark's name, right of the guide picture.
    m_backgroundOther = makeLabel(this, "LabelBackgroundOther", kBackgroundOther, 6840, 3840, 2775, 735, 9,
                                  layout::kWindowGrey, Qt::black);
    m_backgroundOther->setWordWrap(true);
    m_backgroundOther->setVisible(false);
    m_backToAdjust = makeButton(this, "CommandBackToAdjust", QStringLiteral("調整に戻る"), 6840, 4680, 1815, 495,
                                layout::font(11.25, true));
    m_backToAdjust->setVisible(false);
    connect(m_backToAdjust, &QPushButton::clicked, this, [this] { backToAdjust(); });

    m_marks = new MarkOverlay(m_photo);
    m_loupe = new Loupe(this);
    // Reached by Tab and given the focus by the marking steps; a click takes it from no one.
    m_photo->setFocusPolicy(Qt::TabFocus);
    m_photo->installEventFilter(this);
}

StepId WizardWindow::currentStep() const
{
    return m_steps.empty() ? StepId::Other : m_steps[m_shown]->id();
}

void WizardWindow::advance()
{
    go(Way::Next);
}

void WizardWindow::go(Way way)
{
    // Where the ways other than to the next step lead; a step list without their step
    // stays where it is.
    struct Transition
    {
        Way way;
        StepId to;
        bool redo;
    };
    static constexpr Transition kTransitions[] = {
        {Way::Redo, StepId::HeadTop, true}, // "やり直し"
        {Way::FromColour, StepId::Adjust, false}, // back from the colour window
        {Way::BackToAdjust, StepId::Adjust, false}, // "調整に戻る"
    };
    if (way == Way::Next) {
        if (m_shown + 1 < m_steps.size())
            showStep(m_shown + 1, false);
        return;
    }
    for (const Transition &t : kTransitions) {
        if (t.way != way)
            continue;
        for (std::size_t i = 0; i < m_steps.size(); ++i)
            if (m_steps[i]->id() == t.to)
                showStep(i, t.redo);
        return;
    }
}

void WizardWindow::showStep(std::size_t index, bool redo)
{
    if (index >= m_steps.size())
        return;
    WizardStep &step = *m_steps[index];
    // Shown in every step: Ik5Disp1, Label1, Label2, Label5. A control the steps share
    // (Label6) is not hidden on the way between them.
    const QList<QWidget *> shown = step.controls();
    for (const auto &other : m_steps)
        for (QWidget *control : other->controls())
            if (!shown.contains(control))
                control->setVisible(false);
    for (QWidget *control : shown)
        control->setVisible(true);

    // Shown by the preview itself.
    m_guides[3]->setVisible(false);
    m_preview->setVisible(false);
    m_checks->setVisible(false);
    // Shown by the search's result.
    m_auto->setVisible(false);
    m_autoNote->setVisible(false);
    m_backgroundOther->setVisible(false);
    m_backToAdjust->setVisible(false);
    m_loupe->hide();
    m_shown = index;
    if (step.id() != StepId::Confirm)
        m_marks->setPicked(std::nullopt);
    // Drawn again by the step once its faces are known.
    m_marks->setFaceBoxes({}, std::nullopt);
    step.enter(redo);
}

void WizardWindow::setHeading(const QString &text)
{
    m_heading->setText(text);
}

void WizardWindow::setInstruction(const QString &text)
{
    m_instruction->setText(text);
}

void WizardWindow::focusPhoto()
{
    m_photo->setFocus();
}

void WizardWindow::clearMarks()
{
    m_marks->clearMarks();
    m_marks->setCrossHair(std::nullopt);
}

void WizardWindow::showWorkingImage()
{
    m_photo->clear();
    // First use: no photo was ever loaded, so there is nothing that could fail.
    if (m_session.title == kNotSet)
        return;
    const QString path = m_session.currentWorkingImagePath();
    auto bytes = std::make_shared<KeptBytes>();
    inBackground<imaging::Result<QImage>>(
        std::make_shared<Busy>(this),
        [this, path, bytes](const imaging::StopToken &stop) {
            if (m_openingLoad)
                return m_openingLoad(path);
            QByteArray read;
            imaging::Result<QImage> loaded = m_file.load(path, stop, &read);
            if (loaded)
                *bytes = std::make_shared<const imaging::SetAsideBytes>(std::move(read));
            return loaded;
        },
        [this, bytes](auto loaded) {
            if (m_closeWhenIdle)
                return;
            const bool read = loaded && *loaded;
            if (!read)
                platform().alert(this, kReadFailed);
            const bool shown = m_photo->setImage(read ? std::move(*loaded).value() : QImage());
            if (!shown)
                platform().alert(this, kShowFailed);
            // Its bytes are the working image's as read now, before a turn writes it again.
            setTurnBase(shown ? std::move(*bytes) : nullptr, m_photo->image());
            // Turned canvas a previous opening left in the working image stays known.
            m_unturnedArea = storedPhotoArea(m_opening, m_session.currentWorkingImagePath(), m_photo->image().size());
            m_opening = {};
            m_area = m_unturnedArea;
            if (m_session.wizardEntry == WizardEntry::BackFromColour && shown) {
                Navigator::instance().closeWait();
                m_landmark->setText(QStringLiteral("てっぺん"));
                go(Way::FromColour);
                m_faces->find(m_photo->image());
            }
        });
}

bool WizardWindow::mayReplaceWorkingImage(const QString &path, const QString &title)
{
    const QString working = working_image_path(title);
    if (!QFileInfo::exists(working))
        return true;
    QString source = read_setting(kSectionAlbumSource, working);
    // Made before sources were recorded: only the current photo's source is known.
    if (source == kNotSet && m_session.title == title)
        source = m_session.sourcePath;
    if (source == kNotSet || sameFile(source, path))
        return true;
    return platform().confirm(this, kReplaceOther.arg(title, source));
}

void WizardWindow::loadPhotoFile(const QString &path)
{
    loadPhoto(path);
}

void WizardWindow::loadPhoto(const std::optional<QString> &given)
{
    if (m_busy)
        return;
    auto busy = std::make_shared<Busy>(this);
    // A cancelled dialog changes nothing: the photo shown stays the one to go on with.
    const std::optional<QString> chosen = given ? given : platform().openPhotoFile(this, imaging::photoFileFilter());
    if (!chosen)
        return;
    // The photo of the current title, shown again when no other photo takes its place.
    const QImage previous = m_photo->image();
    m_photo->clear();
    const QString path = *chosen;
    const QString title = title_of(path);
    // Said before anything is loaded or written: the sizes could never be stored.
    if (const QString problem = photoTitleProblem(title); !problem.isEmpty()) {
        platform().message(this, problem);
        m_photo->setImage(previous);
        return;
    }
    if (!mayReplaceWorkingImage(path, title)) {
        m_photo->setImage(previous);
        return;
    }

    auto &nav = Navigator::instance();
    m_stopRequested = false;
    nav.openProgress(this, [this] {
        m_stopRequested = true;
        m_file.requestAbort();
    });
    // The source file's bytes: later turns are made from them.
    auto bytes = std::make_shared<KeptBytes>();
    inBackground<imaging::Result<QImage>>(
        busy,
        [this, path, bytes](const imaging::StopToken &stop) {
            QByteArray read;
            imaging::Result<QImage> loaded = m_file.load(path, stop, &read);
            if (loaded)
                *bytes = std::make_shared<const imaging::SetAsideBytes>(std::move(read));
            return loaded;
        },
        [this, busy, path, title, previous, bytes](auto loaded) {
            const bool stopped = m_stopRequested || m_file.abortRequested();
            Navigator::instance().close(Role::Progress);
            if (m_closeWhenIdle)
                return;
            // Nothing is written or stored for a photo that did not load; "中止" is no failure,
            // and it holds even when the load ended before it was seen.
            if (stopped || !loaded || !*loaded) {
                if (!stopped)
                    platform().alert(this, kReadFailed);
                m_photo->setImage(previous);
                return;
            }
            const QImage image = std::move(*loaded).value();
            m_photo->setImage(image);
            const QString working = working_image_path(title);
            inBackground<bool>(
                busy,
                [this, image, working](const imaging::StopToken &stop) {
                    if (!m_file.save(image, working, 100, stop).ok())
                        return false;
                    // For the main window's picture; without it the file is decoded instead.
                    (void)imaging::storeThumbnail(working, image);
                    return true;
                },
                [this, path, title, previous, image, bytes](std::optional<bool> saved) {
                    if (m_closeWhenIdle)
                        return;
                    if (!saved.value_or(false)) {
                        platform().alert(this, kSaveFailed);
                        m_photo->setImage(previous);
                        return;
                    }
                    // Turns start again from the photo just loaded.
                    setTurnBase(std::move(*bytes), image);
                    m_unturnedArea = PhotoArea(image.size());
                    m_area = m_unturnedArea;
                    photoLoaded(path, title);
                    (void)storePhotoArea(working_image_path(title), m_area);
                });
        });
}

void WizardWindow::photoLoaded(const QString &path, const QString &title)
{
    // The new photo becomes the current one only now that its working image is written.
    m_faces->setChoice(std::nullopt);
    m_session.title = title;
    Navigator::instance().setSession(m_session);
    PhotoSession stored = m_session;
    stored.sourcePath = path;
    if (!stored.storePhoto()) {
        platform().alert(this, kSettingsFailed);
        return;
    }
    m_session.sourcePath = path;
    Navigator::instance().setSession(m_session);
    store(kSectionAlbumSource, working_image_path(title), path);
}

void WizardWindow::acceptPhoto()
{
    if (m_busy)
        return;
    advance();
    m_faces->find(m_photo->image());
}

void WizardWindow::turnPhoto()
{
    if (m_busy)
        return;
    auto busy = std::make_shared<Busy>(this);
    m_colour->setEnabled(true);
    if (!m_photo->hasImage())
        return;
    QImage source = m_photo->image();

    const AngleInput angle = AngleInput::parse(m_angle->text());
    if (angle.kind != AngleInput::Kind::Angle) {
        platform().message(this, kNoAngle);
        if (angle.kind == AngleInput::Kind::Refused)
            return;
    }

    // Each turn is made from the photo as loaded, by the sum of the turns since, so
    // that the photo is resampled once however often it is turned, and turns that add up
    // to nothing give the loaded photo back exactly. The first turn from it is made on
    // the shown photo itself; a later one decodes it again from its bytes.
    source = QImage();
    const int total = int((qint64(m_turnedBy) + angle.hundredths) % 36000);
    const bool fromShown = m_turnedBy == 0;

    // Shown around the turn; nothing reports progress to it, its "中止" stops the turn.
    Navigator::instance().openProgress(this, [this] { m_file.requestAbort(); });
    // The display keeps its picture only while the turn runs, so that the photo it
    // showed can go while the new one grows. A failed or stopped turn puts it back.
    QImage before = m_photo->image();
    {
        const QPixmap &shown = m_photo->scaledPixmap();
        const bool current = !shown.isNull() && shown.size() == m_photo->pixmapSizeFor(before.size());
        m_photo->setPicture(before.size(), current ? shown.toImage() : m_photo->pictureFor(before));
    }
    auto held = std::make_shared<QImage>(std::move(before));
    // A face search reducing the photo lets go of it before the turn starts.
    const std::function<void()> searchLetGo = m_faces->drop();
    // Set before the reply can run: that runs on this thread.
    auto turnStop = std::make_shared<imaging::StopToken>();
    *turnStop = inBackground<imaging::Result<QImage>>(
        busy,
        [held, fromShown, bytes = m_baseBytes, pixels = m_basePixels, total, shownTotal = m_turnedBy, searchLetGo,
         decode = m_turnDecoder](const imaging::StopToken &stop) -> imaging::Result<QImage> {
            searchLetGo();
            // Asked between the turn's bands; a stop seen only as the turn ends counts too.
            const std::function<bool()> stopped = [stop] { return stop.stopRequested(); };
            const auto stoppedAtEnd = [&stop](imaging::Result<QImage> turned) -> imaging::Result<QImage> {
                if (turned && stop.stopRequested())
                    return imaging::Failure{QStringLiteral("aborted")};
                return turned;
            };
            // The photo as loaded turned by hundredths, from its bytes; the decode and the turn
            // of a new turn take its stop, the shown photo made again takes none.
            const auto fromBytes = [&bytes, &decode, &stop, &stopped](int hundredths,
                                                                      bool stoppable) -> imaging::Result<QImage> {
                imaging::Result<QByteArray> read = bytes->read();
                if (!read)
                    return read.failure();
                imaging::Result<QImage> decoded = decode(*read, stoppable ? stop : imaging::StopToken());
                read = QByteArray();
                if (!decoded)
                    return decoded;
                QImage photo = std::move(decoded).value();
                if (const imaging::Result<void> turned = imaging::rotateInPlace(
                        photo, hundredths, imaging::kWhite, stoppable ? stopped : std::function<bool()>());
                    !turned)
                    return turned.failure();
                return photo;
            };
            QImage photo = std::exchange(*held, QImage());
            if (fromShown) {
                // Turned in place: its pages go as the turn grows. A failure leaves it whole,
                // a stop too unless its pages had gone: then it is made again from its bytes.
                const imaging::Result<void> turned = imaging::rotateInPlace(photo, total, imaging::kWhite, stopped);
                if (turned && !stop.stopRequested())
                    return photo;
                if (turned || photo.isNull()) {
                    // The shown photo is the photo as loaded.
                    photo = pixels;
                    if (bytes) {
                        if (imaging::Result<QImage> again = fromBytes(0, false))
                            photo = std::move(again).value();
                    }
                }
                *held = std::move(photo);
                return turned ? imaging::Failure{QStringLiteral("aborted")} : turned.failure();
            }
            if (bytes) {
                // The shown photo goes before the new one is made; a failure makes it again
                // the same way.
                photo = QImage();
                imaging::Result<QImage> turned = stoppedAtEnd(fromBytes(total, true));
                if (!turned) {
                    if (imaging::Result<QImage> again = fromBytes(shownTotal, false))
                        *held = std::move(again).value();
                }
                return turned;
            }
            if (total == 0)
                return pixels;
            imaging::Result<QImage> turned = stoppedAtEnd(imaging::rotate(pixels, total, imaging::kWhite, stopped));
            if (!turned)
                *held = std::move(photo);
            return turned;
        },
        [this, busy, held, total, turnStop](auto turned) {
            Navigator::instance().close(Role::Progress);
            if (turned && *turned && turnStop->stopRequested()) {
                // "中止" after the work had ended and before this reply: nothing of it is kept.
                turned.reset();
                if (!m_closeWhenIdle)
                    showUnturned(busy);
                return;
            }
            if (!turned || !*turned) {
                if (!held->isNull()) {
                    m_photo->setImage(*held);
                    m_faces->find(m_photo->image());
                }
                return;
            }
            if (m_closeWhenIdle)
                return;
            // The face chosen moves with the turn: its box's corners turned about the
            // photo's centre into the new canvas, as the photo's area is.
            if (const std::optional<QRectF> &chosen = m_faces->choice(); chosen && m_area.isValid()) {
                PhotoArea box(m_area.size);
                box.outline = QPolygonF(*chosen);
                m_faces->setChoice(box.turned(total - m_turnedBy, turned->value().size()).outline.boundingRect());
            }
            m_turnedBy = total;
            m_photo->setImage(std::move(*turned).value());
            m_area = m_unturnedArea.turned(total, m_photo->image().size());
            // The eye line of the turned photo, for the next proposal.
            m_faces->find(m_photo->image());
            saveShownPhoto(busy, [this](bool saved) {
                if (!saved) {
                    platform().alert(this, kSaveFailed);
                    m_colour->setEnabled(false);
                    return;
                }
                (void)storePhotoArea(m_session.currentWorkingImagePath(), m_area);
            });
        });
}

void WizardWindow::replaceBackground(const QImage &source, const outline::Face &face, QRgb colour,
                                     std::function<void(const QImage &shown)> done)
{
    if (m_busy || currentStep() != StepId::Adjust || source.isNull())
        return;
    auto busy = std::make_shared<Busy>(this);
    // "中止" is seen by the replace between its pieces of work; nothing changes after it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_backgroundStop = stop;
    Navigator::instance().openProgress(this, [stop] { stop->store(true); });
    inBackground<imaging::Result<QImage>>(
        busy,
        [this, source, face, colour, stop](const imaging::StopToken &job) -> imaging::Result<QImage> {
            return outline::replaceBackground(
                source, face, colour,
                [this](int percent) { postTo(this, [this, percent] { reportProgress(percent); }); },
                [stop, job] { return stop->load() || job.stopRequested(); });
        },
        [this, busy, stop, done = std::move(done)](std::optional<imaging::Result<QImage>> replaced) {
            m_backgroundStop.reset();
            Navigator::instance().close(Role::Progress);
            if (m_closeWhenIdle || stop->load())
                return;
            if (!replaced || !*replaced) {
                platform().message(this, BackgroundChoice::failureText(
                                             replaced ? replaced->failure() : imaging::Failure{QString(), 0, true}));
                return;
            }
            m_photo->setImage(std::move(*replaced).value());
            // Later turns start from the photo with its new background.
            rebaseTurns();
            done(m_photo->image());
            // The working image, as after a turn; the source photo is never written.
            saveRebased(busy);
        });
}

void WizardWindow::showUnturned(std::shared_ptr<Busy> busy)
{
    inBackground<imaging::Result<QImage>>(
        std::move(busy),
        [bytes = m_baseBytes, pixels = m_basePixels, total = m_turnedBy,
         decode = m_turnDecoder](const imaging::StopToken &) -> imaging::Result<QImage> {
            // Made as the turn that showed it made it.
            if (!bytes)
                return total == 0 ? imaging::Result<QImage>(pixels) : imaging::rotate(pixels, total, imaging::kWhite);
            imaging::Result<QByteArray> read = bytes->read();
            if (!read)
                return read.failure();
            imaging::Result<QImage> decoded = decode(*read, imaging::StopToken());
            read = QByteArray();
            if (!decoded)
                return decoded;
            QImage photo = std::move(decoded).value();
            if (const imaging::Result<void> turned = imaging::rotateInPlace(photo, total, imaging::kWhite); !turned)
                return turned.failure();
            return photo;
        },
        [this](std::optional<imaging::Result<QImage>> again) {
            if (m_closeWhenIdle || !again || !*again)
                return;
            m_photo->setImage(std::move(*again).value());
            m_faces->find(m_photo->image());
        });
}

void WizardWindow::setTurnBase(KeptBytes bytes, const QImage &pixels)
{
    if (bytes && bytes->size() == 0)
        bytes.reset();
    m_baseBytes = std::move(bytes);
    m_basePixels = m_baseBytes ? QImage() : pixels;
    m_turnedBy = 0;
}

void WizardWindow::rebaseTurns()
{
    // Pixels until its working image is written; then that file's bytes.
    setTurnBase(nullptr, m_photo->image());
    // Its canvas is what it was, when the image is the one the outline was made for.
    if (m_area.size != m_photo->image().size())
        m_area = PhotoArea(m_photo->image().size());
    m_unturnedArea = m_area;
}

void WizardWindow::saveRebased(std::shared_ptr<Busy> busy)
{
    const qint64 shown = m_photo->image().cacheKey();
    auto written = std::make_shared<KeptBytes>();
    saveShownPhoto(
        std::move(busy),
        [this, shown, written](bool saved) {
            if (!saved) {
                platform().alert(this, kSaveFailed);
                return;
            }
            if (m_turnedBy == 0 && m_photo->image().cacheKey() == shown && *written && (*written)->size() > 0)
                setTurnBase(std::move(*written), QImage());
        },
        written);
}

void WizardWindow::restorePhoto(const QImage &photo)
{
    if (m_busy || photo.isNull())
        return;
    m_photo->setImage(photo);
    rebaseTurns();
    saveRebased(std::make_shared<Busy>(this));
}

void WizardWindow::keepBackgroundFor(const QRectF &box)
{
    m_backgroundFor = std::pair(m_photo->image().cacheKey(), box);
}

void WizardWindow::showFaceBoxes(std::vector<QRectF> boxes, std::optional<size_t> chosen)
{
    m_marks->setFaceBoxes(std::move(boxes), chosen);
}

void WizardWindow::backToAdjust()
{
    if (m_busy || currentStep() != StepId::HeadTop || m_clicks != 0)
        return;
    m_clicks = -1;
    clearMarks();
    m_marks->clearProposals();
    go(Way::BackToAdjust);
}

void WizardWindow::openColour()
{
    if (m_busy)
        return;
    auto &nav = Navigator::instance();
    nav.showWait();
    close();
    // The colour window loads the photo itself: this copy goes now, not when the closed
    // window is deleted.
    m_photo->clear();
    (void)m_faces->drop();
    m_session.wizardEntry = WizardEntry::ToColour;
    nav.open(Role::Colour, m_session);
}

void WizardWindow::startMarking()
{
    if (m_busy)
        return;
    saveShownPhoto(std::make_shared<Busy>(this), [this](bool saved) {
        if (!saved) {
            platform().alert(this, kSaveFailed);
            return;
        }
        m_clicks = 0;
        advance();
        m_faces->find(m_photo->image());
    });
}

void WizardWindow::redoMarking()
{
    if (m_busy)
        return;
    m_clicks = 0;
    go(Way::Redo);
    m_faces->find(m_photo->image());
}

void WizardWindow::photoClicked(QPoint imagePixel)
{
    if (m_busy)
        return;
    switch (m_clicks) {
    case 0:
        if (!storeMark(Landmark::Head, imagePixel.y()))
            return;
        m_marks->setMark(MarkOverlay::Head, imagePixel.y());
        advance();
        break;
    case 1:
        if (!storeMark(Landmark::Hana, imagePixel.x()))
            return;
        m_marks->setMark(MarkOverlay::Nose, imagePixel.x());
        advance();
        break;
    case 2:
        // A chin at or above the head top leaves no face to cut.
        if (m_session.landmarks.head && imagePixel.y() <= *m_session.landmarks.head) {
            platform().message(this, kChinAboveHead);
            return;
        }
        if (!storeMark(Landmark::Ago, imagePixel.y()))
            return;
        m_marks->setMark(MarkOverlay::Chin, imagePixel.y());
        m_marks->setCrossHair(std::nullopt);
        advance();
        // It reads the landmarks back, so it runs after the write.
        makePreview();
        break;
    default:
        return;
    }
    ++m_clicks;
}

bool WizardWindow::storeMark(Landmark which, int value)
{
    if (!storeLandmark(m_session.landmarks, which, value)) {
        platform().alert(this, kSettingsFailed);
        return false;
    }
    Navigator::instance().setSession(m_session);
    return true;
}

void WizardWindow::facesFound()
{
    if (!m_faces->hasResult() || !m_photo->hasImage() || m_faces->resultFor() != m_photo->image().cacheKey())
        return;
    m_faces->refine(m_photo->image());
    const std::optional<face::FaceMarks> &found = m_faces->result();
    if (currentStep() == StepId::Confirm) {
        showChecks();
        return;
    }
    if (currentStep() == StepId::Adjust) {
        // Filled in for "回転", never turned by itself; a number the user typed stays.
        if (!found) {
            searchSideways(90);
            return;
        }
        const std::optional<double> angle = face::levellingAngle(*found);
        if (angle) {
            const QString text = QString::number(*angle, 'f', 1);
            // The sign as a minus sign in the note.
            QString shown = text;
            shown.replace(u'-', QChar(0x2212));
            proposeAngle(text, kTiltProposed.arg(shown));
        }
        return;
    }
    if (currentStep() != StepId::HeadTop || m_clicks != 0)
        return;
    // The background was kept for another person than the one chosen here.
    const bool otherPerson = found && m_backgroundFor && m_backgroundFor->first == m_photo->image().cacheKey()
                             && !FaceFinder::matches({*found}, m_backgroundFor->second);
    m_backgroundOther->setVisible(otherPerson);
    m_backToAdjust->setVisible(otherPerson);
    if (!found) {
        m_marks->clearProposals();
        m_marks->setFaceBoxes({}, std::nullopt);
        m_autoNote->setText(kNoFace);
        m_autoNote->show();
        return;
    }
    m_marks->setProposal(MarkOverlay::Head, found->head);
    m_marks->setProposal(MarkOverlay::Nose, found->hana);
    m_marks->setProposal(MarkOverlay::Chin, found->ago);
    if (!m_marks->crossHair())
        m_marks->setCrossHair(QPoint(found->hana, found->head));
    m_auto->show();
    // Every face's box when there are several, the chosen one marked.
    std::vector<QRectF> boxes;
    std::optional<size_t> chosen;
    for (const face::FaceMarks &f : m_faces->faces()) {
        if (f.box == found->box)
            chosen = boxes.size();
        boxes.push_back(f.box);
    }
    m_marks->setFaceBoxes(std::move(boxes), chosen);
    QStringList notes;
    if (found->faces > 1)
        notes << kSeveralFaces.arg(found->faces);
    if (found->headFrom == face::HeadFrom::Estimate)
        notes << kHeadEstimated;
    m_autoNote->setText(notes.join(QLatin1Char('\n')));
    m_autoNote->setVisible(!notes.isEmpty());
}

void WizardWindow::proposeAngle(const QString &angle, const QString &note)
{
    const QString typed = m_angle->text();
    if (!typed.trimmed().isEmpty() && typed != m_suggestedAngle)
        return;
    m_suggestedAngle = angle;
    m_angle->setText(angle);
    m_angleNote->setText(note);
    m_angleNote->setVisible(currentStep() == StepId::Adjust);
}

void WizardWindow::searchSideways(int degrees)
{
    if (!m_photo->hasImage())
        return;
    const QImage shown = m_photo->image();
    // The search's own reduced copy, turned: only whether a face is found is used, and a
    // turned copy of the whole photo would be held as long as the search runs. Quarter
    // turns move pixels exactly; positive turns clockwise, as the angle box.
    m_sidewaysCopy = face::workingCopy(shown).transformed(QTransform().rotate(degrees));
    m_sidewaysOf = shown.cacheKey();
    m_sidewaysTurn = degrees;
    m_sideways->start();
    m_sideways->find(m_sidewaysCopy);
}

void WizardWindow::sidewaysFound()
{
    if (m_sidewaysTurn == 0 || !m_sideways->hasResult() || m_sideways->resultFor() != m_sidewaysCopy.cacheKey())
        return;
    const int turn = std::exchange(m_sidewaysTurn, 0);
    m_sidewaysCopy = QImage();
    // Only for the photo still shown, in the adjust step.
    if (currentStep() != StepId::Adjust || !m_photo->hasImage() || m_photo->image().cacheKey() != m_sidewaysOf)
        return;
    if (m_sideways->result()) {
        const QString text = QString::number(turn);
        QString shown = text;
        shown.replace(u'-', QChar(0x2212));
        proposeAngle(text, kSidewaysProposed.arg(shown));
        return;
    }
    if (turn == 90)
        searchSideways(-90);
}

void WizardWindow::placeProposedMarks()
{
    if (m_busy || currentStep() != StepId::HeadTop || m_clicks != 0)
        return;
    const auto head = m_marks->proposal(MarkOverlay::Head);
    const auto nose = m_marks->proposal(MarkOverlay::Nose);
    const auto chin = m_marks->proposal(MarkOverlay::Chin);
    if (!head || !nose || !chin)
        return;
    if (*chin <= *head) {
        platform().message(this, kChinAboveHead);
        return;
    }
    // The three clicks, in their order; each keeps the other coordinate of its point.
    photoClicked(QPoint(*nose, *head));
    if (m_clicks == 1)
        photoClicked(QPoint(*nose, *head));
    if (m_clicks == 2)
        photoClicked(QPoint(*nose, *chin));
}

bool WizardWindow::correctMark(MarkOverlay::Line line, int value)
{
    const Landmarks &stored = m_session.landmarks;
    if ((line == MarkOverlay::Chin && stored.head && value <= *stored.head)
        || (line == MarkOverlay::Head && stored.ago && *stored.ago <= value)) {
        platform().message(this, kChinAboveHead);
        return false;
    }
    const Landmark which = line == MarkOverlay::Head   ? Landmark::Head
                           : line == MarkOverlay::Nose ? Landmark::Hana
                                                       : Landmark::Ago;
    if (!storeMark(which, value))
        return false;
    m_marks->setMark(line, value);
    makePreview();
    return true;
}

bool WizardWindow::markingStep() const
{
    const StepId shown = currentStep();
    return (shown == StepId::HeadTop || shown == StepId::Nose || shown == StepId::Chin) && m_clicks >= 0
           && m_clicks <= 2;
}

void WizardWindow::showLoupe(QPoint imagePixel, QPoint widgetPoint)
{
    if (!m_photo->hasImage() || !m_photo->image().rect().contains(imagePixel)) {
        m_loupe->hide();
        return;
    }
    // Beside the pointer, up and to the right, kept inside the window.
    QPoint at = m_photo->mapTo(this, widgetPoint) + QPoint(24, -24 - Loupe::kSide);
    at.setX(std::clamp(at.x(), 0, std::max(0, width() - Loupe::kSide)));
    at.setY(std::clamp(at.y(), 0, std::max(0, height() - Loupe::kSide)));
    m_loupe->move(at);
    m_loupe->showAt(m_photo->image(), imagePixel);
}

bool WizardWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_photo && !m_busy) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            return photoMouse(event);
        case QEvent::Leave:
            if (!m_dragging)
                m_loupe->hide();
            break;
        case QEvent::KeyPress:
            return photoKey(static_cast<QKeyEvent *>(event));
        default:
            break;
        }
    }
    return AppWindow::eventFilter(watched, event);
}

bool WizardWindow::photoMouse(QEvent *event)
{
    auto *mouse = static_cast<QMouseEvent *>(event);
    const QPointF pos = mouse->position();
    const QPointF centre(std::floor(pos.x()) + 0.5, std::floor(pos.y()) + 0.5);
    const QSizeF imageSize = m_photo->hasImage() ? QSizeF(m_photo->image().size()) : QSizeF();
    const QPoint pixel = imaging::widgetToImage(centre, imageSize, QSizeF(m_photo->size()));
    const bool confirm = currentStep() == StepId::Confirm && m_clicks == 3;

    if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && confirm) {
        m_dragging = m_marks->lineAt(pos);
        if (m_dragging) {
            m_marks->setPicked(m_dragging);
            showLoupe(pixel, pos.toPoint());
        }
    } else if (event->type() == QEvent::MouseMove) {
        if (m_dragging) {
            m_marks->setMark(*m_dragging, m_marks->imageValue(*m_dragging, centre));
            showLoupe(pixel, pos.toPoint());
        } else if (markingStep()) {
            showLoupe(pixel, pos.toPoint());
        }
    } else if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton && m_dragging) {
        const MarkOverlay::Line line = *std::exchange(m_dragging, std::nullopt);
        m_loupe->hide();
        const int value = m_marks->imageValue(line, centre);
        const Landmarks &stored = m_session.landmarks;
        const std::optional<int> before = line == MarkOverlay::Head   ? stored.head
                                          : line == MarkOverlay::Nose ? stored.hana
                                                                      : stored.ago;
        if (!correctMark(line, value))
            m_marks->setMark(line, before);
    }
    return false;
}

bool WizardWindow::photoKey(QKeyEvent *event)
{
    if (!m_photo->hasImage())
        return false;
    const QSize size = m_photo->image().size();
    const int step = event->modifiers() & Qt::ShiftModifier ? 10 : 1;
    int dx = 0, dy = 0;
    switch (event->key()) {
    case Qt::Key_Left:
        dx = -step;
        break;
    case Qt::Key_Right:
        dx = step;
        break;
    case Qt::Key_Up:
        dy = -step;
        break;
    case Qt::Key_Down:
        dy = step;
        break;
    default:
        break;
    }
    const bool arrow = dx != 0 || dy != 0;

    if (markingStep()) {
        QPoint at = m_marks->crossHair().value_or(QPoint(size.width() / 2, size.height() / 2));
        if (arrow) {
            at = QPoint(std::clamp(at.x() + dx, 0, size.width() - 1), std::clamp(at.y() + dy, 0, size.height() - 1));
            m_marks->setCrossHair(at);
            const QPointF w =
                imaging::imageToWidget(QPointF(at) + QPointF(0.5, 0.5), QSizeF(size), QSizeF(m_photo->size()));
            showLoupe(at, w.toPoint());
            return true;
        }
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            m_marks->setCrossHair(at);
            m_loupe->hide();
            photoClicked(at);
            return true;
        }
        return false;
    }

    if (currentStep() != StepId::Confirm || m_clicks != 3)
        return false;
    if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
        // Head top, nose, chin; past the last the focus goes on to the buttons.
        const bool back = event->key() == Qt::Key_Backtab;
        const std::optional<MarkOverlay::Line> picked = m_marks->picked();
        std::optional<MarkOverlay::Line> next;
        if (!picked)
            next = back ? MarkOverlay::Chin : MarkOverlay::Head;
        else if (!back && *picked != MarkOverlay::Chin)
            next = MarkOverlay::Line(*picked + 1);
        else if (back && *picked != MarkOverlay::Head)
            next = MarkOverlay::Line(*picked - 1);
        m_marks->setPicked(next);
        return next.has_value();
    }
    const std::optional<MarkOverlay::Line> picked = m_marks->picked();
    if (!arrow || !picked || !m_marks->mark(*picked))
        return false;
    const int move = *picked == MarkOverlay::Nose ? dx + dy : dy + dx;
    const int limit = (*picked == MarkOverlay::Nose ? size.width() : size.height()) - 1;
    correctMark(*picked, std::clamp(*m_marks->mark(*picked) + move, 0, limit));
    return true;
}

void WizardWindow::makePreview()
{
    if (!m_photo->hasImage())
        return;
    m_guides[3]->show();
    m_preview->show();
    double head = 0, nose = 0, chin = 0;
    if (!readLandmarks(m_session.landmarks, head, nose, chin))
        return;
    const CropRect crop = cropRectangle(kPreviewTrim, head, nose, chin);
    auto cut = imaging::PolygonCut::plan(m_photo->image(), crop.xs(), crop.ys(), imaging::kWhite);
    if (!cut)
        return;
    // A crop the size of a large photo is shown by its picture alone, reduced from the
    // photo a few rows at a time: held beside the photo it would be the set-up's peak.
    constexpr qint64 kWholeUpTo = qint64(8) << 20; // bytes
    const QSize size = cut->size();
    std::optional<QImage> whole;
    if (qint64(size.width()) * size.height() * 4 < kWholeUpTo) {
        auto made = imaging::cutPolygon(m_photo->image(), crop.xs(), crop.ys(), imaging::kWhite);
        if (!made)
            return;
        whole = std::move(made).value();
    }
    m_preview->clear();
    showChecks();
    const bool shown =
        whole ? m_preview->setImage(*whole)
              : m_preview->setPicture(size, imaging::scaleCutForDisplay(*cut, m_preview->pixmapSizeFor(size)));
    if (shown)
        repaint();
    else
        platform().alert(this, kShowFailed);
}

void WizardWindow::showChecks()
{
    const std::optional<HeadMarks> marks = headMarksOf(m_session.landmarks);
    if (!marks || !m_photo->hasImage())
        return;
    const QImage &photo = m_photo->image();
    // The search's points belong to the photo it searched; a turned photo is searched anew.
    const bool searched = m_faces->hasResult() && m_faces->resultFor() == photo.cacheKey();
    const std::optional<face::FaceMarks> found = searched ? m_faces->result() : std::nullopt;
    QString note;
    if (!searched)
        note = QStringLiteral("顔を調べています…");
    else if (!found)
        note = QStringLiteral("顔が見つからないため、顔は確かめられません");
    m_checks->setChecks(
        runChecks(photo, marks, found ? std::optional<FacePoints>(found->points) : std::nullopt, m_document, m_area),
        note);
    m_checks->show();
}

void WizardWindow::chooseDocument(Document document)
{
    if (document == m_document)
        return;
    // Stored when the sizes are cut for it, so that the print window judges the sizes
    // written by the rule they were cut to.
    m_document = document;
    if (currentStep() == StepId::Confirm)
        showChecks();
}

void WizardWindow::trimSizes()
{
    if (m_busy)
        return;
    auto busy = std::make_shared<Busy>(this);
    Navigator::instance().showWait();
    m_trim->setEnabled(false);
    m_redo->setEnabled(false);

    // A stopped run leaves "やり直し" usable; "次へ" waits for a new marking.
    double head = 0, nose = 0, chin = 0;
    if (!readLandmarks(m_session.landmarks, head, nose, chin) || !m_photo->hasImage()) {
        m_redo->setEnabled(true);
        return;
    }
    enum class Trimmed { All, Stopped, SaveFailed };
    const QImage photo = m_photo->image();
    // The sizes are cut afresh: the preview keeps its picture, not its crop, meanwhile.
    if (const QImage cut = m_preview->image(); !cut.isNull())
        m_preview->setPicture(cut.size(), m_preview->pictureFor(cut));
    const HeadMarks marks{head, nose, chin};
    // Put in place in the order A to E; the first failure ends the run.
    inBackground<Trimmed>(
        busy,
        [this, photo, marks, document = m_document, session = m_session](const imaging::StopToken &stop) {
            switch (saveSizeImages(
                m_file, photo, marks, document, [&session](QChar code) { return session.sizeImagePath(code); }, stop)) {
            case imaging::FileControl::CutsEnd::Saved:
                return Trimmed::All;
            case imaging::FileControl::CutsEnd::SaveFailed:
                if (!stop.stopRequested())
                    return Trimmed::SaveFailed;
                break;
            case imaging::FileControl::CutsEnd::CutFailed:
            case imaging::FileControl::CutsEnd::Aborted:
                break;
            }
            return Trimmed::Stopped;
        },
        [this, document = m_document](std::optional<Trimmed> trimmed) {
            // The sizes' document, and the choice kept for the next photo.
            const bool stored = trimmed != Trimmed::All || storeDocument(document);
            if (m_closeWhenIdle)
                return;
            if (!stored)
                platform().alert(this, kSettingsFailed);
            if (trimmed != Trimmed::All) {
                // The confirm step stays: its preview as it was.
                makePreview();
                if (trimmed != Trimmed::Stopped)
                    platform().alert(this, kSaveFailed);
                m_redo->setEnabled(true);
                return;
            }
            sizesWritten();
        });
}

void WizardWindow::sizesWritten()
{
    advance();
    m_name->setFocus();
    m_storedName = m_session.storedName();
    m_name->setText(displayedName(m_storedName));
    // Typing replaces "未設定".
    if (m_name->text() == kNameNotSet)
        m_name->selectAll();
    m_nameChanged = false;
}

void WizardWindow::nameEdited()
{
    m_nameChanged = true;
}

void WizardWindow::saveName()
{
    if (m_busy)
        return;
    auto &nav = Navigator::instance();
    nav.showWait();
    // Stored only when edited; the empty text is stored too.
    if (m_nameChanged) {
        if (!m_session.storeName(m_name->text())) {
            platform().alert(this, kSettingsFailed);
            return;
        }
        m_storedName = m_name->text();
    } else if (m_storedName.isNull()) {
        m_storedName = m_session.storedName();
    }
    m_name->setText(displayedName(m_storedName));
    nav.setMainNameLine(m_name->text());
    close();
    nav.open(Role::Main, m_session);
    m_nameChanged = false;
}

void WizardWindow::saveShownPhoto(std::shared_ptr<Busy> busy, std::function<void(bool saved)> then,
                                  std::shared_ptr<KeptBytes> written)
{
    const QImage shown = m_photo->image();
    if (shown.isNull())
        return then(false);
    const QString path = m_session.currentWorkingImagePath();
    inBackground<bool>(
        std::move(busy),
        [this, shown, path, written](const imaging::StopToken &stop) {
            if (!m_file.save(shown, path, 75, stop).ok())
                return false;
            (void)imaging::storeThumbnail(path, shown);
            if (written) {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly))
                    *written = std::make_shared<const imaging::SetAsideBytes>(file.readAll());
            }
            return true;
        },
        [this, then = std::move(then)](std::optional<bool> saved) {
            if (!m_closeWhenIdle)
                then(saved.value_or(false));
        });
}

void WizardWindow::reportProgress(int percent)
{
    Navigator::instance().setProgress(percent);
}

bool WizardWindow::store(const QString &section, const QString &key, const QString &value)
{
    if (write_setting(section, key, value))
        return true;
    platform().alert(this, kSettingsFailed);
    return false;
}

void WizardWindow::closeEvent(QCloseEvent *event)
{
    if (m_busy) {
        // Stop the running operation; the window closes when it has returned.
        m_closeWhenIdle = true;
        m_file.requestAbort();
        if (m_backgroundStop)
            m_backgroundStop->store(true);
        event->ignore();
        return;
    }
    AppWindow::closeEvent(event);
}

void WizardWindow::closing()
{
    Navigator::instance().closeWait();
}

} // namespace pictra::wizard
