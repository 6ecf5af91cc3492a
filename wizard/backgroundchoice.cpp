/*
 * Replaces the background of the shown photo with a chosen colour around one of the faces found,
 * and takes it back again. sync() reads the shown photo and the face search into a state, a face
 * list and a chosen index, and update() turns these into what the controls, the note and the face
 * boxes show. A replace hands the photo, face and colour to the window, whose callback keeps the
 * earlier photo and the result's cacheKey. That key is how later calls tell the result from a
 * newly loaded photo. Signals of the face search are heard only after the first enter().
 */
#include "wizard/backgroundchoice.h"

#include "app/controls.h"
#include "app/layout.h"
#include "app/platform.h"
#include "imaging/display.h"
#include "wizard/facefinder.h"
#include "wizard/wizardwindow.h"

#include <QComboBox>
#include <QPushButton>

#include <utility>

namespace pictra::wizard {

namespace {

struct Choice
{
    const char *text;
    QRgb colour; // 0: the colour dialog's
};

// The combo box is filled in this order and its index is used to look up the colour here, so
// entries may be moved or added only in this table.
const Choice kChoices[] = {
    {"白", outline::kWhite},
    {"薄い青", outline::kLightBlue},
    {"薄いグレー", outline::kLightGrey},
    {"その他…", 0},
};

} // namespace

const QString BackgroundChoice::kButton = QStringLiteral("背景を変える");
const QString BackgroundChoice::kUndo = QStringLiteral("元に戻す");
const QString BackgroundChoice::kNoModel = QStringLiteral("顔のモデルがないため、背景は変えられません");
const QString BackgroundChoice::kNoFace = QStringLiteral("顔が見つからないため、背景は変えられません");
const QString BackgroundChoice::kSearching = QStringLiteral("顔を探しています…");
const QString BackgroundChoice::kChooseFace = QStringLiteral("＊背景を残す人の顔をクリックして下さい");

BackgroundChoice::BackgroundChoice(WizardWindow &window)
    : QObject(&window)
    , m_window(window)
{
    // Below the adjust hint (Label4 ends at 4215) and left of "色・明るさ" (8280) and
    // "次へ" (8040): no control of the adjust step lies there.
    m_colours = makeControl<QComboBox>(&window, "ComboBackground", 5160, 4320, 1455, 495);
    m_colours->setFont(layout::font(11.25, true));
    for (const Choice &choice : kChoices)
        m_colours->addItem(QString::fromUtf8(choice.text));
    m_replace = makeButton(&window, "CommandBackground", kButton, 6720, 4320, 1455, 495, layout::font(11.25, true));
    m_undo = makeButton(&window, "CommandUndoBackground", kUndo, 6720, 4920, 1455, 495, layout::font(11.25, true));
    m_note = makeLabel(&window, "LabelBackground", QString(), 5160, 5460, 2775, 735, 9, layout::kWindowGrey, Qt::black);
    m_note->setWordWrap(true);
    for (QWidget *control : controls())
        control->setVisible(false);
    connect(m_replace, &QPushButton::clicked, this, [this] { replace(); });
    connect(m_undo, &QPushButton::clicked, this, [this] { undo(); });
    // The display must already exist under this name when the constructor runs, since the
    // connection is made just once.
    connect(window.findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1")), &imaging::ImageDisplay::clicked,
            this, [this](QPoint p) { clicked(p); });
}

QList<QWidget *> BackgroundChoice::controls() const
{
    return {m_colours, m_replace, m_undo, m_note};
}

void BackgroundChoice::enter()
{
    // The window makes its face search after its steps.
    if (!m_listening) {
        // The flag keeps a second visit to the step from connecting again; each extra connection
        // would run sync() once more per signal.
        m_listening = true;
        connect(&m_window.faces(), &FaceFinder::found, this, [this] { sync(); });
        connect(&m_window.faces(), &FaceFinder::modelMissing, this, [this] { sync(); });
    }
    sync();
}

const QImage &BackgroundChoice::shown() const
{
    return m_window.findChild<imaging::ImageDisplay *>(QStringLiteral("Ik5Disp1"))->image();
}

void BackgroundChoice::replace()
{
    if (m_window.isBusy())
        return;
    sync();
    // A second colour starts from the kept photo, not from the first result, so replaces do not
    // pile up on each other.
    const QImage source = m_kept.isNull() ? shown() : m_kept;
    const std::optional<outline::Face> face = chosenFace();
    if (!face || source.isNull())
        return;
    // The colour is asked for last, so no dialog opens when there is no face or photo to work on.
    const std::optional<QRgb> colour = chosenColour();
    if (!colour)
        return;
    // The callback gets copies because a sync() before the result arrives can change both members,
    // and the index is only valid for the list it was taken with.
    const std::vector<face::FaceMarks> faces = m_faces;
    const size_t chosen = m_chosen;
    m_window.replaceBackground(source, *face, *colour, [this, source, faces, chosen](const QImage &result) {
        // Only the first replace sets the kept photo; after a second colour it is still the
        // original that undo() brings back.
        if (m_kept.isNull())
            m_kept = source;
        m_resultKey = result.cacheKey();
        // Every face keeps its place: the head-top step offers the same faces, the
        // neighbours' too, though their pixels went with the background.
        m_window.faces().adopt(result, faces, chosen);
        m_window.keepBackgroundFor(faces[chosen].box);
        update();
    });
}

void BackgroundChoice::undo()
{
    if (m_window.isBusy() || m_kept.isNull())
        return;
    // Emptying the member first makes sync() treat the restored photo as an ordinary one. With its
    // key in m_faceFor and no search result for it yet, sync() takes none of its branches and
    // leaves the faces and state standing.
    const QImage kept = std::exchange(m_kept, QImage());
    // The kept photo's faces are known: no search needed before the next replace.
    m_faceFor = kept.cacheKey();
    m_window.restorePhoto(kept);
    if (!m_faces.empty() && shown().cacheKey() == m_faceFor)
        m_window.faces().adopt(kept, m_faces, m_chosen);
    sync();
}

void BackgroundChoice::clicked(QPoint imagePixel)
{
    if (m_window.isBusy() || m_window.currentStep() != StepId::Adjust || m_faces.size() < 2)
        return;
    // Half a pixel is added to test the pixel's centre: a click on pixel (10, 20) is looked up at
    // (10.5, 20.5).
    const std::optional<size_t> at = face::faceAt(m_faces, QPointF(imagePixel) + QPointF(0.5, 0.5));
    if (!at || *at == m_chosen)
        return;
    m_chosen = *at;
    // The head-top step proposes the same face, in this photo or in its replaced one;
    // the angle box proposes its tilt.
    if (m_window.faces().choose(m_faces[m_chosen].box))
        m_window.faceChosen();
    update();
}

void BackgroundChoice::sync()
{
    const QImage &photo = shown();
    const FaceFinder &faces = m_window.faces();
    const qint64 key = photo.isNull() ? 0 : photo.cacheKey();
    // Any shown image but the last result ends the chance to undo. Comparing cacheKeys is enough,
    // as copies of a QImage share the key until one of them is modified.
    if (!m_kept.isNull() && key != m_resultKey)
        m_kept = QImage();
    // While the replace's result is shown its faces are the kept photo's.
    if (m_kept.isNull()) {
        if (!key) {
            m_state = Face::None;
            m_faces.clear();
        } else if (faces.unavailable()) {
            m_state = Face::NoModel;
            m_faces.clear();
        } else if (faces.hasResult() && faces.resultFor() == key) {
            m_faces = faces.faces();
            // The search's chosen face is found again by its box; without a match the first face,
            // the default one, stays chosen.
            m_chosen = 0;
            for (size_t i = 0; i < m_faces.size(); ++i)
                if (faces.result() && m_faces[i].box == faces.result()->box)
                    m_chosen = i;
            m_state = m_faces.empty() ? Face::None : Face::Found;
        } else if (key != m_faceFor) {
            // The faces held belong to another photo, so they are dropped until the search
            // reports. If the key equals m_faceFor they are still right and are kept.
            m_state = Face::Searching;
            m_faces.clear();
        }
        m_faceFor = key;
    }
    // A person chosen since, in the head-top step too.
    if (faces.choice()) {
        // The choice is matched by overlap, not by equal boxes, so it survives small differences
        // between two searches of the same scene.
        if (const std::optional<size_t> chosen = FaceFinder::matches(m_faces, *faces.choice()))
            m_chosen = *chosen;
    }
    // Keeps the index inside the list after it has shrunk; with an empty list it is 0, which is
    // why chosenFace() tests for empty before indexing.
    if (m_chosen >= m_faces.size())
        m_chosen = 0;
    update();
}

std::optional<outline::Face> BackgroundChoice::chosenFace() const
{
    // While a result is shown the kept photo alone is enough, because sync() leaves m_state
    // untouched then.
    if (m_faces.empty() || (m_state != Face::Found && m_kept.isNull()))
        return std::nullopt;
    const face::FaceMarks &chosen = m_faces[m_chosen];
    outline::Face face;
    face.points = chosen.points;
    face.headTop = chosen.head;
    // The other people found go with the background.
    for (const face::FaceMarks &other : m_faces)
        if (other.box != chosen.box)
            face.others.push_back(other.box);
    return face;
}

std::optional<QRgb> BackgroundChoice::chosenColour()
{
    // A combo box without a selection gives -1, which becomes 0, the first colour.
    const int index = std::clamp(m_colours->currentIndex(), 0, int(std::size(kChoices)) - 1);
    if (kChoices[index].colour)
        return kChoices[index].colour;
    const auto chosen = platform().chooseColour(&m_window, QColor::fromRgb(m_other));
    if (!chosen)
        return std::nullopt;
    // The alpha byte is set to opaque, and the colour is remembered to be handed to the dialog
    // next time.
    m_other = chosen->rgb() | 0xff000000u;
    return m_other;
}

QString BackgroundChoice::failureText(const imaging::Failure &failure)
{
    switch (outline::refusalOf(failure)) {
    case outline::Refusal::TooSmall:
        return QStringLiteral("写真または顔が小さすぎるため、背景は変えられません");
    case outline::Refusal::TooLarge:
        return QStringLiteral("写真が大きすぎるため、背景は変えられません");
    case outline::Refusal::FaceAtEdge:
        return QStringLiteral("顔が写真の端にかかっているため、背景は変えられません");
    case outline::Refusal::NoSeparation:
        return QStringLiteral("人物と背景を見分けられないため、背景は変えられません");
    case outline::Refusal::OutOfMemory:
        return QStringLiteral("メモリが足りないため、背景は変えられませんでした");
    case outline::Refusal::Stopped:
    // Both leave the switch for the general message below, so every value yields a text.
    case outline::Refusal::None:
        break;
    }
    return QStringLiteral("背景を変えられませんでした");
}

void BackgroundChoice::update()
{
    const bool shownStep = m_window.currentStep() == StepId::Adjust;
    // A kept photo keeps the controls enabled whatever m_state says, so another colour can be
    // tried on a result.
    const bool offered = m_state == Face::Found || !m_kept.isNull();
    m_colours->setVisible(shownStep);
    m_replace->setVisible(shownStep);
    m_colours->setEnabled(offered);
    m_replace->setEnabled(offered);
    m_undo->setVisible(shownStep && !m_kept.isNull());
    // The boxes over the photo are the adjust step's only while it is shown.
    const bool choosing = offered && m_faces.size() > 1;
    if (shownStep) {
        std::vector<QRectF> boxes;
        if (choosing)
            for (const face::FaceMarks &f : m_faces)
                boxes.push_back(f.box);
        // With fewer than two faces an empty list and no index are passed, as there is nobody to
        // choose between.
        m_window.showFaceBoxes(std::move(boxes), choosing ? std::optional<size_t>(m_chosen) : std::nullopt);
    }
    QString note;
    if (!offered)
        note = m_state == Face::NoModel ? kNoModel : m_state == Face::None ? kNoFace : kSearching;
    else if (choosing)
        note = kChooseFace;
    m_note->setText(note);
    m_note->setVisible(shownStep && !note.isEmpty());
}

} // namespace pictra::wizard
