#pragma once

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/layout.h"

namespace pictra {

// Failure messages the windows show, each with the beep.
inline const QString kReadFailed = QStringLiteral("画像ファイルの読込に失敗しました。");
inline const QString kShowFailed = QStringLiteral("画像の表示に失敗しました。");
inline const QString kSaveFailed = QStringLiteral("イメ－ジファイルの保存に失敗しました。");
inline const QString kSettingsFailed = QStringLiteral("設定の保存に失敗しました。");

// Creates a child widget of type T named name (also its objectName), placed in twips.
template <typename T>
T *makeControl(QWidget *parent, const char *name, int left, int top, int width, int height);

// A label as the layout tables describe it: plain text kept verbatim (leading spaces
// included), wrapped at its own width, opaque with its back colour unless made
// transparent. Reports clicks and double-clicks.
class Label : public QLabel
{
    Q_OBJECT
public:
    explicit Label(QWidget *parent = nullptr);
    void setBackColour(const QColor &colour); // invalid colour: transparent
    void setForeColour(const QColor &colour);
    void setBorder(bool singleLine);

signals:
    void clicked();
    void doubleClicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

// A check box that takes a click anywhere on its place, not only on its square and
// caption: the box paints its whole place, so all of it is its band.
class CheckBox : public QCheckBox
{
    Q_OBJECT
public:
    explicit CheckBox(QWidget *parent = nullptr);

protected:
    bool hitButton(const QPoint &pos) const override;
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
    void setFillColour(const QColor &colour);   // invalid: not filled
    void setBorderWidth(int pixels);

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
    // Shows the image file at path (format from its content); a missing or unreadable
    // file empties the box and gives false. Only a copy at the box's size is kept.
    bool showFile(const QString &path);
    bool hasPicture() const { return !m_scaled.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rescale();
    QImage m_source;
    QImage m_scaled; // cached at the box's size in device pixels
};

// A button in the given back colour (grey C0, C0, C0 in most windows).
void styleButton(QPushButton *button, const QColor &back, const QFont &font);
// A named button with its text, font and back colour, placed in twips; Enter does not
// press it unless it is made the default.
QPushButton *makeButton(QWidget *parent, const char *name, const QString &text, int left, int top, int width,
                        int height, const QFont &font, const QColor &back = layout::kButtonGrey);

} // namespace pictra

template <typename T>
T *pictra::makeControl(QWidget *parent, const char *name, int left, int top, int width, int height)
{
    auto *w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    layout::place(w, left, top, width, height);
    return w;
}
