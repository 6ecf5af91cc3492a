#pragma once

#include "face/landmarks.h"
#include "imaging/result.h"
#include "outline/outline.h"

#include <QImage>
#include <QObject>

#include <optional>

class QComboBox;
class QPushButton;
class QWidget;

namespace pictra {
class Label;
}

namespace pictra::wizard {

class FaceFinder;

// The adjust step's "背景を変える": a colour choice, the button, "元に戻す" and a note
// saying why the button is not offered. It keeps the photo as it was before the latest
// replace, so that "元に戻す" and a second colour both start from it; the window runs the
// replace itself.
class BackgroundChoice : public QObject
{
    Q_OBJECT
public:
    // The controls are made on window, in the free part of the adjust step below the
    // adjust hint and left of "色・明るさ".
    explicit BackgroundChoice(QWidget *window);

    static const QString kButton; // "背景を変える"
    static const QString kUndo; // "元に戻す"
    static const QString kNoModel;
    static const QString kNoFace;
    static const QString kSearching;

    // Shown in the adjust step only.
    void setShown(bool shown);

    // Brings the choice up to the shown photo and what the face search knows of it (still
    // searching, no model to search with, no face, the face): a photo other than the
    // replace's result lets the kept photo go.
    void sync(const QImage &shown, const FaceFinder &faces);

    // The colour chosen, the colour dialog asked for "その他…"; nothing when it was
    // cancelled.
    std::optional<QRgb> chosenColour();
    // The face to outline, of the kept photo when there is one.
    std::optional<outline::Face> face() const;
    // What a replace starts from: the kept photo, else shown.
    QImage source(const QImage &shown) const;
    // A replace of source gave result, now shown: source is kept for "元に戻す".
    void replaced(const QImage &source, const QImage &result);
    // "元に戻す": the kept photo, let go of here.
    QImage takeKept();
    bool hasKept() const { return !m_kept.isNull(); }

    // The message for a replace that failed, empty for a stop (nothing to tell).
    static QString failureText(const imaging::Failure &failure);

signals:
    void replaceRequested();
    void undoRequested();

private:
    void update();

    QWidget *m_window;
    QPushButton *m_replace = nullptr;
    QComboBox *m_colours = nullptr;
    QPushButton *m_undo = nullptr;
    Label *m_note = nullptr;
    bool m_shown = false;
    enum class Face { Searching, NoModel, None, Found } m_state = Face::Searching;
    std::optional<outline::Face> m_face; // of the shown photo
    qint64 m_faceFor = 0; // cacheKey of the photo m_state and m_face tell of
    QImage m_kept; // the photo before the latest replace
    qint64 m_resultKey = 0; // cacheKey of that replace's result
    std::optional<outline::Face> m_keptFace;
    QRgb m_other = 0xffffffff; // the last colour the colour dialog gave
};

} // namespace pictra::wizard
