#include "colour/colourwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QTimer>

#include <new>

#include "app/background.h"
#include "app/controls.h"
#include "app/layout.h"
#include "app/paths.h"
#include "app/platform.h"
#include "app/settings.h"
#include "colour/releaseslider.h"
#include "imaging/display.h"
#include "imaging/effects.h"
#include "imaging/files.h"
#include "imaging/thumbnails.h"

namespace pictra::colour {

namespace {

const QString kCaption = QStringLiteral("色の調整をして下さい");

// Every image this window writes is written at full quality.
constexpr int kSaveQuality = 100;

// Slider range and steps: arrow keys 1, page keys and clicks beside the thumb 5.
constexpr int kSliderMin = -50;
constexpr int kSliderMax = 50;
constexpr int kSmallStep = 1;
constexpr int kLargeStep = 5;

// The hourglass for the length of a scope.
class BusyCursor
{
public:
    BusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

} // namespace

Effects Effects::standard()
{
    Effects e;
    e.brightness = [](QImage &image, int change) { return imaging::adjustBrightness(image, change); };
    e.colourBalance = [](QImage &image, int red, int green, int blue) {
        return imaging::adjustColourBalance(image, red, green, blue);
    };
    e.toneCurve = [](QImage &image, const std::array<int, 5> &xs, const std::array<int, 5> &ys) {
        return imaging::adjustToneCurve(image, xs, ys);
    };
    return e;
}

std::array<int, 5> contrastXs()
{
    return {0, 64, 128, 192, 255};
}

std::array<int, 5> contrastYs(int change)
{
    return {0, 64 - change, 128, 192 + change, 255};
}

ColourWindow::ColourWindow(const OpenArgs &args, Effects effects, PhotoLoader load, QWidget *parent)
    : AppWindow(Role::Colour, parent)
    , m_session(args.session())
    , m_effects(std::move(effects))
    , m_load(std::move(load))
    , m_file(std::make_shared<imaging::FileControl>())
{
    if (!m_load)
        m_load = [file = m_file](const QString &path) { return file->load(path); };
    setObjectName(QStringLiteral("Form8"));
    setWindowTitle(kCaption);
    layout::setColours(this, layout::kWindowGrey);
    // Client area 6585 x 7065 twips; an ordinary sizable window placed by the window system.
    resize(layout::px(6585), layout::px(7065));
    buildControls();

    m_applied.fill(0);
    // Disabled until the photo is shown again.
    setEnabled(false);
    loadAndShowPhoto();
}

ColourWindow::~ColourWindow()
{
    // A read still running ends by itself: it holds nothing of the window; one queued is
    // dropped. A save runs to its end.
    m_file->requestAbort();
    m_reads.stopAll(false);
    if (m_busy)
        QGuiApplication::restoreOverrideCursor();
}

void ColourWindow::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::restoreOverrideCursor();
}

void ColourWindow::closeEvent(QCloseEvent *event)
{
    if (m_saving) {
        // The photo is being written: the window goes once it is.
        m_closeWhenIdle = true;
        event->ignore();
        return;
    }
    AppWindow::closeEvent(event);
}

void ColourWindow::buildControls()
{
    m_display = makeControl<imaging::ImageDisplay>(this, "Ik5Disp1", 1200, 120, 3735, 4335);
    connect(m_display, &imaging::ImageDisplay::pictureSizeChanged, this, &ColourWindow::showPicture);

    // Grey as the window, in place of the usual button grey.
    const QFont buttonFont = layout::font(9.75, true);
    m_redo = makeButton(this, "Command2", QStringLiteral("やり直し"), 5160, 1800, 1215, 735, buttonFont,
                        layout::kWindowGrey);
    m_cancel = makeButton(this, "Command3", QStringLiteral("キャンセル"), 5160, 2760, 1215, 735, buttonFont,
                          layout::kWindowGrey);
    m_save = makeButton(this, "Command1", QStringLiteral("保存・終了"), 5160, 3720, 1215, 735, buttonFont,
                        layout::kWindowGrey);
    connect(m_redo, &QPushButton::clicked, this, &ColourWindow::redo);
    connect(m_cancel, &QPushButton::clicked, this, &ColourWindow::cancel);
    connect(m_save, &QPushButton::clicked, this, &ColourWindow::saveAndFinish);

    struct Caption
    {
        const char *name;
        const char16_t *text;
        int left, top, width, height;
        bool centred;
        QColor colour; // invalid: the window's
    };
    const Caption captions[] = {
        {"Label1", u"明るさ", 840, 4680, 1935, 255, true, QColor()},
        {"Label5", u"コントラスト", 4320, 4680, 1215, 255, false, QColor()},
        {"Label2", u"赤", 600, 5880, 1335, 255, true, layout::vb(0x000000FF)},
        {"Label3", u"緑", 2760, 5880, 1095, 255, true, layout::vb(0x0000C000)},
        {"Label4", u"青", 4920, 5880, 855, 255, true, layout::vb(0x00FF0000)},
    };
    for (const Caption &c : captions)
        makeLabel(this, c.name, QString::fromUtf16(c.text), c.left, c.top, c.width, c.height, 9, layout::kWindowGrey,
                  c.colour, c.centred ? Qt::AlignHCenter | Qt::AlignTop : Qt::AlignLeft | Qt::AlignTop);

    struct Place
    {
        Adjustment adjustment;
        const char *name;
        int left, top, width, height;
    };
    static constexpr Place places[] = {
        {Adjustment::Brightness, "Slider1", 360, 5040, 2895, 630},
        {Adjustment::Contrast, "Slider5", 3240, 5040, 3015, 615},
        {Adjustment::Red, "Slider2", 240, 6240, 2055, 495},
        {Adjustment::Green, "Slider3", 2280, 6240, 2055, 495},
        {Adjustment::Blue, "Slider4", 4320, 6240, 2055, 495},
    };
    for (const Place &p : places) {
        auto *s = makeControl<ReleaseSlider>(this, p.name, p.left, p.top, p.width, p.height);
        s->setRange(kSliderMin, kSliderMax);
        s->setSingleStep(kSmallStep);
        s->setPageStep(kLargeStep);
        s->setValue(0);
        s->setTickPosition(QSlider::TicksBelow);
        s->setTickInterval(10);
        const int i = index(p.adjustment);
        m_sliders[i] = s;
        connect(s, &ReleaseSlider::mouseReleased, this, [this, i] { applySlider(i); });
        // Keys, the wheel and clicks beside the thumb move it without a drag.
        connect(s, &QAbstractSlider::valueChanged, this, [this, i] { applyLater(i); });
    }
}

void ColourWindow::loadAndShowPhoto()
{
    m_display->clear();
    m_photoPath.clear();
    m_photo = QImage();
    m_picture = QImage();
    m_pending.clear();

    // The working image carries the turn made in the wizard; the source photo is the
    // fallback when it cannot be read.
    QStringList candidates;
    if (const QString working = m_session.currentWorkingImagePath(); !working.isEmpty())
        candidates << working;
    const QString file = m_session.sourcePath;
    if (file != kNotSet && !file.isEmpty())
        candidates << file;

    struct Read
    {
        QImage photo;
        QString path;
    };
    auto read = std::make_shared<Read>();
    setBusy(true);
    m_reads.add(runInBackground(
        this,
        [read, candidates, load = m_load, abort = m_file] {
            for (const QString &path : candidates) {
                if (abort->abortRequested())
                    return;
                try {
                    if (auto loaded = load(path)) {
                        read->photo = std::move(loaded).value();
                        read->path = path;
                        return;
                    }
                } catch (const std::bad_alloc &) {
                    // As a photo that cannot be read.
                }
            }
        },
        [this, read] {
            setBusy(false);
            setEnabled(true);
            photoRead(std::move(read->photo), read->path);
        }));
}

void ColourWindow::photoRead(QImage photo, const QString &path)
{
    m_photoPath = photo.isNull() ? QString() : path;
    if (photo.isNull())
        platform().alert(this, kReadFailed);
    m_photo = std::move(photo);
    m_pending.clear();
    BusyCursor busy;
    m_picture = m_display->pictureFor(m_photo);
    if (!m_display->setPicture(m_photo.size(), m_picture))
        platform().alert(this, kShowFailed);
}

bool ColourWindow::runPending()
{
    while (!m_pending.empty()) {
        if (!m_pending.front()(m_photo))
            return false;
        m_pending.erase(m_pending.begin());
    }
    return true;
}

QImage ColourWindow::image()
{
    return runPending() ? m_photo : QImage();
}

void ColourWindow::showPicture()
{
    if (m_photo.isNull())
        return;
    BusyCursor busy;
    // The picture at the new size is made from the photo as every release left it.
    if (!runPending())
        return;
    m_picture = m_display->pictureFor(m_photo);
    m_display->setPicture(m_photo.size(), m_picture);
}

void ColourWindow::applySlider(int i)
{
    // Nothing is shown yet, or the photo is being written.
    if (m_busy)
        return;
    const int position = m_sliders[i]->value();
    const int change = position - m_applied[i];
    if (m_picture.isNull())
        return;

    // Each holds its own copy of the effect: the save runs it on a worker.
    std::function<imaging::Result<void>(QImage &)> effect;
    switch (static_cast<Adjustment>(i)) {
    case Adjustment::Brightness:
        effect = [f = m_effects.brightness, change](QImage &image) { return f(image, change); };
        break;
    case Adjustment::Red:
        effect = [f = m_effects.colourBalance, change](QImage &image) { return f(image, change, 0, 0); };
        break;
    case Adjustment::Green:
        effect = [f = m_effects.colourBalance, change](QImage &image) { return f(image, 0, change, 0); };
        break;
    case Adjustment::Blue:
        effect = [f = m_effects.colourBalance, change](QImage &image) { return f(image, 0, 0, change); };
        break;
    case Adjustment::Contrast:
        effect = [f = m_effects.toneCurve, change](QImage &image) {
            return f(image, contrastXs(), contrastYs(change));
        };
        break;
    }
    // The shown picture changes at once; the photo when it is read or saved, so that a
    // release on a 24 MP photo repaints in a few milliseconds. The saved photo is the same
    // as if each release had changed it there and then. A failed effect changes nothing:
    // the next release applies the whole difference again.
    if (!effect(m_picture))
        return;
    m_pending.push_back(std::move(effect));
    m_applied[i] = position;
    m_display->setPicture(m_photo.size(), m_picture);
    m_display->repaint();
}

void ColourWindow::applyLater(int i)
{
    // A drag is applied when it is let go.
    if (m_sliders[i]->isSliderDown() || m_applyPending[i])
        return;
    m_applyPending[i] = true;
    // Once the event has been handled (a click's own release applies it first), and once
    // for a run of key repeats.
    QTimer::singleShot(0, this, [this, i] {
        m_applyPending[i] = false;
        if (!m_sliders[i]->isSliderDown() && m_sliders[i]->value() != m_applied[i])
            applySlider(i);
    });
}

void ColourWindow::applyPending()
{
    for (int i = 0; i < kAdjustmentCount; ++i) {
        if (m_sliders[i]->value() != m_applied[i])
            applySlider(i);
    }
}

void ColourWindow::redo()
{
    if (m_busy)
        return;
    for (QSlider *s : m_sliders)
        s->setValue(0);
    m_applied.fill(0);
    loadAndShowPhoto();
}

void ColourWindow::saveAndFinish()
{
    if (m_busy)
        return;
    // What the sliders show is what is written.
    applyPending();
    auto &nav = Navigator::instance();
    nav.showWait();
    handBackToWizard();
    if (m_photo.isNull()) {
        platform().alert(this, kSaveFailed);
        return;
    }

    // The photo and its pending releases go to the worker and come back with what is
    // left of them.
    struct Save
    {
        QImage photo;
        std::vector<std::function<imaging::Result<void>(QImage &)>> pending;
        bool saved = false;
    };
    auto job = std::make_shared<Save>();
    job->photo = std::exchange(m_photo, QImage());
    job->pending = std::exchange(m_pending, {});
    const QString path = working_image_path(m_session.title);
    setBusy(true);
    m_saving = true;
    m_saves.add(runInBackground(
        this,
        [job, path] {
            try {
                while (!job->pending.empty()) {
                    if (!job->pending.front()(job->photo))
                        return;
                    job->pending.erase(job->pending.begin());
                }
                job->saved = imaging::saveImage(job->photo, path, kSaveQuality).ok();
                if (job->saved)
                    (void)imaging::storeThumbnail(path, job->photo);
            } catch (const std::bad_alloc &) {
                // Not saved.
            }
        },
        [this, job] {
            m_photo = std::move(job->photo);
            m_pending = std::move(job->pending);
            m_saving = false;
            setBusy(false);
            saved(job->saved);
        }));
}

void ColourWindow::saved(bool saved)
{
    if (!saved) {
        // The adjustments stay; the wait notice closes by its own timer.
        platform().alert(this, kSaveFailed);
        if (std::exchange(m_closeWhenIdle, false))
            close();
        return;
    }
    m_closeWhenIdle = false;
    close();
    releasePhoto();
    Navigator::instance().open(Role::Wizard, m_session);
}

void ColourWindow::cancel()
{
    if (m_saving)
        return;
    handBackToWizard();
    close();
    releasePhoto();
    Navigator::instance().open(Role::Wizard, m_session);
}

void ColourWindow::releasePhoto()
{
    // The wizard loads the photo again: this copy goes now, not when the closed window is
    // deleted.
    m_display->clear();
    m_photo = QImage();
    m_picture = QImage();
    m_pending.clear();
}

void ColourWindow::handBackToWizard()
{
    m_session.wizardEntry = WizardEntry::BackFromColour;
    Navigator::instance().setSession(m_session);
}

} // namespace pictra::colour
