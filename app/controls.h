#pragma once

#include "app/background.h"

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "app/layout.h"

class QLineEdit;

namespace pictra {

// Failure messages the windows show, each with the beep.
inline const QString kReadFailed = QStringLiteral("画像ファイルの読込に失敗しました。");
inline const QString kShowFailed = QStringLiteral("画像の表示に失敗しました。");
inline const QString kSaveFailed = QStringLiteral("イメ－ジファイルの保存に失敗しました。");
inline const QString kSettingsFailed = QStringLiteral("設定の保存に失敗しました。");

// Creates a child widget of type T named name (also its objectName), placed in twips.
template <typename T>
T *makeControl(QWidget *parent, const char *name, int left, int top, int width, int height);

// Keeps a control's caption inside its place (the part of it inside the widget it lies
// in: a place may run off the window's edge). The font the window gives the control is
// its design font; while the caption does not fit in it, the control takes the largest
// smaller size that fits, in quarter points down to three fifths of the design size
// (never below 7 pt); a label that wraps may then take more lines than the design font
// would; when nothing fits, the control widens (a label of several lines lengthens) to
// hold the caption at the floor, and the windows it lies in grow with it.
class CaptionFit
{
public:
    // Whether the caption fits the control in a font, and the control's size that would
    // hold it.
    struct Measure
    {
        bool fits = true;
        QSize needed;
    };
    using Measurer = std::function<Measure(const QFont &font, bool moreLines)>;

    static constexpr double kFloorRatio = 0.6;
    static constexpr double kFloorPoints = 7.0;

    // From the control's FontChange: a font set from outside is the new design font.
    void fontChanged(QWidget *control);
    // Fits the caption again when its text or the control's size or wrapping changed.
    void refitIfStale(QWidget *control, const QString &key, const Measurer &measure);
    void refit(QWidget *control, const QString &key, const Measurer &measure);
    const QFont &designFont(const QWidget *control);

private:
    void apply(QWidget *control, const QFont &font);
    void grow(QWidget *control, QSize needed);

    QFont m_design;
    bool m_haveDesign = false;
    bool m_applying = false;
    QString m_key;
    QSize m_size;
};

// A label as the layout tables describe it: plain text kept verbatim (leading spaces
// included), wrapped at its own width, opaque with its back colour unless made
// transparent. Its lines are laid out with the design font's line metrics whatever face
// draws them (see layout::designMetrics), and its caption is fitted to its place (see
// CaptionFit). Reports clicks and double-clicks.
class Label : public QLabel
{
    Q_OBJECT
public:
    explicit Label(QWidget *parent = nullptr);
    void setBackColour(const QColor &colour); // invalid colour: transparent
    void setForeColour(const QColor &colour);
    void setBorder(bool singleLine);
    // As QLabel's, and the caption is fitted.
    void setText(const QString &text);
    void setWordWrap(bool on);
    // A label sized to its text: one line at its own font, the top-left corner kept.
    void setTextAndSize(const QString &text);

signals:
    void clicked();
    void doubleClicked();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    bool selectable() const;
    QString fitKey() const;
    CaptionFit::Measure measure(const QFont &font, bool moreLines) const;
    void refit();
    CaptionFit m_fit;
};

// A push button whose caption is fitted to its place (see CaptionFit).
class Button : public QPushButton
{
    Q_OBJECT
public:
    explicit Button(QWidget *parent = nullptr);
    void setText(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    CaptionFit::Measure measure(const QFont &font) const;
    void refit(bool always);
    CaptionFit m_fit;
};

// A text box that shows a value the window sets: its text is fitted to its place like a
// caption (see CaptionFit). Boxes the user types into keep their font.
class ValueBox : public QLineEdit
{
    Q_OBJECT
public:
    explicit ValueBox(QWidget *parent = nullptr);
    void setText(const QString &text);

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    CaptionFit::Measure measure(const QFont &font) const;
    void refit(bool always);
    CaptionFit m_fit;
};

// A check box that takes a click anywhere on its place, not only on its square and
// caption: the box paints its whole place, so all of it is its band. Its caption is
// fitted to its place (see CaptionFit).
// A text box for a path: while it does not have the focus, a text too long for it is
// shown with its middle left out ("…"), so that its start and its file name both show;
// the full text is its tool tip then. The text itself is never changed.
class PathBox : public QLineEdit
{
    Q_OBJECT
public:
    explicit PathBox(QWidget *parent = nullptr);
    // What the box shows while it does not have the focus.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QRect textRect() const;
    void updateToolTip();
};

class CheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit CheckBox(QWidget *parent = nullptr);
    void setText(const QString &text);

protected:
    bool hitButton(const QPoint &pos) const override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    CaptionFit::Measure measure(const QFont &font) const;
    void refit(bool always);
    CaptionFit m_fit;
};

// A drawn shape: rectangle, rounded rectangle or oval, with a border and an optional
// fill. It takes no input and lies behind the controls drawn over it.
class Shape : public QWidget
{
    Q_OBJECT
public:
    enum class Kind { Rectangle, RoundedRectangle, Oval };
    explicit Shape(QWidget *parent = nullptr);
    void setKind(Kind kind);
    void setBorderColour(const QColor &colour); // invalid: no border
    void setFillColour(const QColor &colour); // invalid: not filled
    void setBorderWidth(int pixels);
    bool hasBorder() const { return m_border.isValid() && m_borderWidth > 0; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Kind m_kind = Kind::Rectangle;
    QColor m_border = Qt::black;
    QColor m_fill;
    int m_borderWidth = 1;
};

// A picture box that stretches its picture to the box (aspect not kept).
class PictureBox : public QWidget
{
    Q_OBJECT
public:
    explicit PictureBox(QWidget *parent = nullptr);
    void setPicture(const QImage &image); // null image: empty box
    void clearPicture();
    // Shows the first of paths that can be read (format from its content): a thumbnail
    // written with the file at once, otherwise the file decoded on a worker, no larger
    // than the box needs, when it is done. None readable empties the box. done(shown)
    // follows on this thread; a later call drops an earlier one's decode and done. Only
    // a copy at the box's size is kept.
    void showFiles(const QStringList &paths, std::function<void(bool shown)> done = {});
    bool hasPicture() const { return !m_scaled.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rescale();
    // Shows paths[i] or one after it, for the request of that number.
    void showFrom(const QStringList &paths, qsizetype i, QSize target, quint64 request,
                  const std::function<void(bool)> &done);
    void showScaled(const QImage &image, QSize target);
    QImage m_source;
    QImage m_scaled; // cached at the box's size in device pixels
    quint64 m_request = 0; // the latest showFiles
    BackgroundJobs m_decodes{BackgroundJobs::AtEnd::Stop}; // they hold nothing of the box
};

// Grows a window (or panel) until what must be seen of its shown controls lies inside
// it, with a margin of layout::kGrowMargin twips at the right or bottom where a control
// was cut off; a side that holds everything keeps its size, and it never shrinks. Must be seen: the whole of a control,
// but of a shape only its outline (a fill may run off the edge) and of a label only what its caption needed to grow to.
void growToHold(QWidget *container);

// A button in the given back colour (grey C0, C0, C0 in most windows).
void styleButton(QPushButton *button, const QColor &back, const QFont &font);
// A named button with its text, font and back colour, placed in twips; Enter does not
// press it unless it is made the default.
Button *makeButton(QWidget *parent, const char *name, const QString &text, int left, int top, int width, int height,
                   const QFont &font, const QColor &back = layout::kButtonGrey);

// A named label placed in twips with its caption (none when empty) in the bold design
// font of points, its back colour (invalid: transparent), its text colour (invalid: the
// window's) and its alignment.
Label *makeLabel(QWidget *parent, const char *name, const QString &text, int left, int top, int width, int height,
                 double points, const QColor &back, const QColor &fore = QColor(),
                 Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop);

// The "［印刷中］" panel (pnl_wait) a print run shows in place of the window's buttons,
// hidden; its caption Label6 lies at labelLeft, labelWidth twips wide, inside it.
QWidget *makePrintingPanel(QWidget *parent, int left, int top, int labelLeft, int labelWidth);

// Whenever edit takes the focus while it reads placeholder, its whole text is selected,
// so that typing replaces the placeholder instead of adding to it.
void selectOnFocus(QLineEdit *edit, const QString &placeholder);

} // namespace pictra

template <typename T>
T *pictra::makeControl(QWidget *parent, const char *name, int left, int top, int width, int height)
{
    auto *w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    layout::place(w, left, top, width, height);
    return w;
}
