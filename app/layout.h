#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QRect>
#include <QString>

class QWidget;

namespace pictra::layout {

// Layout tables are in twips: 1440 per inch, 15 per logical pixel at 96 dpi.
inline constexpr int kTwipsPerPixel = 15;

// Twips to logical pixels, to the nearest pixel (halves away from zero).
constexpr int px(int twips)
{
    return twips >= 0 ? (twips + kTwipsPerPixel / 2) / kTwipsPerPixel
                      : -((-twips + kTwipsPerPixel / 2) / kTwipsPerPixel);
}

// A rectangle given as left, top, width x height in twips, in logical pixels.
// Right and bottom edges are rounded on their own so that touching controls still touch.
QRect rect(int left, int top, int width, int height);

// Places w at left, top, width x height (twips) in its parent.
void place(QWidget *w, int left, int top, int width, int height);
// Sets the client area of a top-level window (twips).
void setClientSize(QWidget *w, int width, int height);
// Margin kept at the right and bottom of a window that grows to hold its controls.
inline constexpr int kGrowMargin = 120;
// Moves a top-level window to left, top (twips) of the screen.
void moveOnScreen(QWidget *w, int left, int top);
// Centres a top-level window on its screen.
void centreOnScreen(QWidget *w);

// A colour written &H00BBGGRR& in the layout tables: vb(0x00FFC0C0) is red C0, green C0, blue FF.
constexpr QColor vb(unsigned bbggrr)
{
    return QColor(int(bbggrr & 0xff), int((bbggrr >> 8) & 0xff), int((bbggrr >> 16) & 0xff));
}

// Light grey window background (E0, E0, E0).
inline constexpr QColor kWindowGrey = vb(0x00E0E0E0);
// Button grey (C0, C0, C0).
inline constexpr QColor kButtonGrey = vb(0x00C0C0C0);

// Design fonts: "ＭＳ Ｐゴシック" (IPAPGothic, metric-compatible, then Noto Sans CJK JP stand
// in for it) and "ＭＳ 明朝". Sizes in points, as the layout tables give them.
inline const QString kGothic = QStringLiteral("ＭＳ Ｐゴシック");
inline const QString kMincho = QStringLiteral("ＭＳ 明朝");
// The face that stands in for kGothic, and the one the default font takes Japanese from.
inline const QString kGothicFallback = QStringLiteral("IPAPGothic");
// Bold text is set in faces with a real bold weight: the design fonts' substitutes have
// none, and a synthesised bold smears Japanese into blots.
inline const QString kGothicBold = QStringLiteral("Noto Sans CJK JP");
inline const QString kMinchoBold = QStringLiteral("Noto Serif CJK JP");
QFont font(double points, bool bold = false, const QString &family = kGothic);

// The regular design font at the size of f, and its line metrics: where its baselines
// and lines fall. Captions in a bold face are laid out with them, so that they sit where
// the layouts put the design font's text (the bold faces have taller line boxes).
QFont designFont(const QFont &f);
QFontMetricsF designMetrics(const QFont &f);

// Registers the substitutes of the design fonts, and kGothicFallback behind the
// application's default font; called once before any window opens.
void installFontSubstitutes();

// Background (and, when given, text) colour of a widget through its palette.
void setColours(QWidget *w, const QColor &background, const QColor &text = QColor());

} // namespace pictra::layout
