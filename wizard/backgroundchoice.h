#pragma once

#include "face/landmarks.h"
#include "imaging/result.h"
#include "outline/outline.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPoint>

#include <optional>
#include <vector>

class QComboBox;
class QPushButton;
class QWidget;

namespace pictra {
class Label;
}

namespace pictra::wizard {

class FaceFinder;
class WizardWindow;

// The adjust step's "背景を変える": a colour choice, the button, "元に戻す" and a note
// saying why the button is not offered. It keeps the photo as it was before the latest
// replace, so that "元に戻す" and a second colour both start from it; the window runs the
// replace on its workers. Owned by the adjust step, which shows its controls.
//
// With several faces found, every face's box is drawn over the photo and a click in a
// box chooses the person the replace keeps, the others going with the background; the
// note says so. The choice is the face search's, so that the head-top step proposes the
// same face.
class BackgroundChoice : public QObject
{
    Q_OBJECT
public:
    // The controls are made on window, in the free part of the adjust step below the
    // adjust hint and left of "色・明るさ".
    explicit BackgroundChoice(WizardWindow &window);

    static const QString kButton; // "背景を変える"
    static const QString kUndo; // "元に戻す"
    static const QString kNoModel;
    static const QString kNoFace;
    static const QString kSearching;
    static const QString kChooseFace;

    QList<QWidget *> controls() const;
    // The adjust step is shown.
    void enter();

    // The message for a replace that failed (a stop is not told).
    static QString failureText(const imaging::Failure &failure);

private:
    void replace(); // "背景を変える"
    void undo(); // "元に戻す"
    // A click on the photo (image pixel): in a face's box it chooses that person.
    void clicked(QPoint imagePixel);
    // Brings the choice up to the shown photo and what the face search knows of it (still
    // searching, no model to search with, no face, the faces): a photo other than the
    // replace's result lets the kept photo go. While the result is shown, the faces are
    // the kept photo's, which has the same geometry.
    void sync();
    const QImage &shown() const; // the photo the window shows
    // The chosen face with the other faces found, as the replace takes it.
    std::optional<outline::Face> chosenFace() const;
    // The colour chosen, the colour dialog asked for "その他…"; nothing when it was
    // cancelled.
    std::optional<QRgb> chosenColour();
    void update();

    WizardWindow &m_window;
    bool m_listening = false; // connected to the face search
    QPushButton *m_replace = nullptr;
    QComboBox *m_colours = nullptr;
    QPushButton *m_undo = nullptr;
    Label *m_note = nullptr;
    enum class Face { Searching, NoModel, None, Found } m_state = Face::Searching;
    // The faces of the photo m_faceFor tells of (the kept one while a result is shown),
    // the default first, and the one chosen.
    std::vector<face::FaceMarks> m_faces;
    size_t m_chosen = 0;
    qint64 m_faceFor = 0; // cacheKey of the photo m_state and m_faces tell of
    QImage m_kept; // the photo before the latest replace
    qint64 m_resultKey = 0; // cacheKey of that replace's result
    QRgb m_other = 0xffffffff; // the last colour the colour dialog gave
};

} // namespace pictra::wizard
