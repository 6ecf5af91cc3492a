#include "wizard/backgroundchoice.h"

#include "app/controls.h"
#include "app/layout.h"
#include "app/platform.h"
#include "wizard/facefinder.h"

#include <QComboBox>
#include <QPushButton>

namespace pictra::wizard {

namespace {

struct Choice
{
    const char *text;
    QRgb colour; // 0: the colour dialog's
};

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

BackgroundChoice::BackgroundChoice(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    // Below the adjust hint (Label4 ends at 4215) and left of "色・明るさ" (8280) and
    // "次へ" (8040): no control of the adjust step lies there.
    m_colours = makeControl<QComboBox>(window, "ComboBackground", 5160, 4320, 1455, 495);
    m_colours->setFont(layout::font(11.25, true));
    for (const Choice &choice : kChoices)
        m_colours->addItem(QString::fromUtf8(choice.text));
    m_replace = makeButton(window, "CommandBackground", kButton, 6720, 4320, 1455, 495, layout::font(11.25, true));
    m_undo = makeButton(window, "CommandUndoBackground", kUndo, 6720, 4920, 1455, 495, layout::font(11.25, true));
    m_note = makeLabel(window, "LabelBackground", QString(), 5160, 5460, 2775, 735, 9, layout::kWindowGrey, Qt::black);
    m_note->setWordWrap(true);
    connect(m_replace, &QPushButton::clicked, this, [this] { emit replaceRequested(); });
    connect(m_undo, &QPushButton::clicked, this, [this] { emit undoRequested(); });
    update();
}

void BackgroundChoice::setShown(bool shown)
{
    m_shown = shown;
    update();
}

void BackgroundChoice::sync(const QImage &shown, const FaceFinder &faces)
{
    const qint64 key = shown.isNull() ? 0 : shown.cacheKey();
    if (!m_kept.isNull() && key != m_resultKey) {
        m_kept = QImage();
        m_keptFace.reset();
    }
    if (!key) {
        m_state = Face::None;
        m_face.reset();
    } else if (faces.unavailable()) {
        m_state = Face::NoModel;
        m_face.reset();
    } else if (faces.hasResult() && faces.resultFor() == key) {
        const std::optional<face::FaceMarks> &marks = faces.result();
        m_state = marks ? Face::Found : Face::None;
        m_face.reset();
        if (marks) {
            outline::Face face;
            face.points = marks->points;
            face.headTop = marks->head;
            m_face = face;
        }
    } else if (key != m_faceFor) {
        m_state = Face::Searching;
        m_face.reset();
    }
    m_faceFor = key;
    update();
}

std::optional<QRgb> BackgroundChoice::chosenColour()
{
    const int index = std::clamp(m_colours->currentIndex(), 0, int(std::size(kChoices)) - 1);
    if (kChoices[index].colour)
        return kChoices[index].colour;
    const auto chosen = platform().chooseColour(m_window, QColor::fromRgb(m_other));
    if (!chosen)
        return std::nullopt;
    m_other = chosen->rgb() | 0xff000000u;
    return m_other;
}

std::optional<outline::Face> BackgroundChoice::face() const
{
    return m_kept.isNull() ? m_face : m_keptFace;
}

QImage BackgroundChoice::source(const QImage &shown) const
{
    return m_kept.isNull() ? shown : m_kept;
}

void BackgroundChoice::replaced(const QImage &source, const QImage &result)
{
    if (m_kept.isNull()) {
        m_kept = source;
        m_keptFace = m_face;
    }
    m_resultKey = result.cacheKey();
    update();
}

QImage BackgroundChoice::takeKept()
{
    QImage kept = std::move(m_kept);
    m_kept = QImage();
    // The kept photo's face is known: no search needed before the next replace.
    m_face = m_keptFace;
    m_state = m_face ? Face::Found : Face::None;
    m_faceFor = kept.cacheKey();
    m_keptFace.reset();
    update();
    return kept;
}

QString BackgroundChoice::failureText(const imaging::Failure &failure)
{
    switch (outline::refusalOf(failure)) {
    case outline::Refusal::Stopped:
        return QString();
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
    case outline::Refusal::None:
        break;
    }
    return QStringLiteral("背景を変えられませんでした");
}

void BackgroundChoice::update()
{
    const bool offered = m_state == Face::Found || !m_kept.isNull();
    m_colours->setVisible(m_shown);
    m_replace->setVisible(m_shown);
    m_colours->setEnabled(offered);
    m_replace->setEnabled(offered);
    m_undo->setVisible(m_shown && !m_kept.isNull());
    QString note;
    if (!offered)
        note = m_state == Face::NoModel ? kNoModel : m_state == Face::None ? kNoFace : kSearching;
    m_note->setText(note);
    m_note->setVisible(m_shown && !note.isEmpty());
}

} // namespace pictra::wizard
