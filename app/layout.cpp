#include "app/layout.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace pictra::layout {

QRect rect(int left, int top, int width, int height)
{
    const int l = px(left);
    const int t = px(top);
    // Left 20 and width 20 give pixels 1 to 3, and a neighbour starting at 40 begins at 3.
    // Converting the width alone would give 1 and leave a gap.
    return QRect(l, t, px(left + width) - l, px(top + height) - t);
}

void place(QWidget *w, int left, int top, int width, int height)
{
    w->setGeometry(rect(left, top, width, height));
}

void setClientSize(QWidget *w, int width, int height)
{
    w->setFixedSize(px(width), px(height));
}

void moveOnScreen(QWidget *w, int left, int top)
{
    QPoint origin;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        origin = screen->availableGeometry().topLeft();
    w->move(origin + QPoint(px(left), px(top)));
}

void centreOnScreen(QWidget *w)
{
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        // Frame geometry is what move() positions, so its corner can be passed on directly.
        QRect frame = w->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        w->move(frame.topLeft());
    }
}

QFont font(double points, bool bold, const QString &family)
{
    QFont f(family);
    // The design font stays behind the bold face for characters the face lacks.
    if (bold && family == kGothic)
        f.setFamilies({kGothicBold, kGothic});
    else if (bold && family == kMincho)
        f.setFamilies({kMinchoBold, kMincho});
    f.setPointSizeF(points);
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

QFont designFont(const QFont &f)
{
    QFont design(f);
    const QStringList families = f.families();
    // Matches the lists font() makes for bold text, which end in the design font. Other fonts keep
    // their families and only have the weight reset.
    if (families.size() > 1 && (families.last() == kGothic || families.last() == kMincho))
        design.setFamilies({families.last()});
    design.setWeight(QFont::Normal);
    return design;
}

QFontMetricsF designMetrics(const QFont &f)
{
    return QFontMetricsF(designFont(f));
}

void installFontSubstitutes()
{
    QFont::insertSubstitutions(kGothic, {kGothicFallback, QStringLiteral("Noto Sans CJK JP")});
    QFont::insertSubstitutions(
        kMincho, {QStringLiteral("IPAPMincho"), QStringLiteral("Noto Serif CJK JP"), QStringLiteral("IPAPGothic")});
    // Japanese measured or drawn in the default font comes from the design font's face,
    // which the windows load anyway, rather than from the system's first Japanese face
    // (a second 6 MB font, and a Latin one tried before it).
    // The default family is named as the system resolves it ("Sans Serif" is no face
    // of its own, and the fallback would take its place for Latin text too).
    QFont application = QGuiApplication::font();
    if (!application.families().contains(kGothicFallback)) {
        application.setFamilies({QFontInfo(application).family(), kGothicFallback});
        QGuiApplication::setFont(application);
    }
}

void setColours(QWidget *w, const QColor &background, const QColor &text)
{
    QPalette p = w->palette();
    // An invalid colour leaves its part of the palette as it was. Three roles are set because
    // labels, edit boxes and buttons take their background from different ones.
    if (background.isValid()) {
        p.setColor(QPalette::Window, background);
        p.setColor(QPalette::Base, background);
        p.setColor(QPalette::Button, background);
        w->setAutoFillBackground(true);
    }
    if (text.isValid()) {
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::ButtonText, text);
    }
    w->setPalette(p);
}

} // namespace pictra::layout
