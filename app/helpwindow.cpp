#include "app/helpwindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QPainter>
#include <QPushButton>

#include "app/controls.h"
#include "app/layout.h"
#include "app/platform.h"

#ifndef PICTRA_CONTACT_EMAIL
#error "PICTRA_CONTACT_EMAIL is set by the build"
#endif
#ifndef PICTRA_MANUAL_URL
#error "PICTRA_MANUAL_URL is set by the build"
#endif
#ifndef PICTRA_MANUAL_FROM_BINARY
#error "PICTRA_MANUAL_FROM_BINARY is set by the build"
#endif

namespace pictra {

namespace {

// What the manual's line shows for the manual installed with the program (its path is
// too long for the line; it is the tool tip).
const QString kOpenInstalledManual = QStringLiteral("マニュアルを開く");

// One ideographic space, seven spaces, four ideographic spaces, the first phrase, two
// spaces, ten ideographic spaces, the second phrase: the label's own width wraps it
// into two lines, the first indented.
const QString kUsageHint = QStringLiteral("\u3000       \u3000\u3000\u3000\u3000設定、印刷の順で進んで下さい  "
                                          "\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000\u3000設定は初回のみ");

// The hint label, wrapped as its design shows it: ordinary spaces at the end of a line
// hang past it, ideographic spaces are laid out like the characters they stand among
// (a general text layout lets them hang too, and would push the second phrase's
// indent off the line).
class HintLabel : public Label
{
public:
    using Label::Label;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::WindowText));
        const QFontMetricsF metrics(font());
        const QRectF box = contentsRect();
        qreal y = box.top();
        for (const QString &line : wrap(text(), metrics, box.width())) {
            p.drawText(QPointF(box.left(), y + metrics.ascent()), line);
            y += metrics.lineSpacing();
        }
    }

private:
    static QStringList wrap(const QString &text, const QFontMetricsF &metrics, qreal width)
    {
        QStringList lines;
        QString line;
        for (qsizetype i = 0; i < text.size(); ++i) {
            const QChar c = text.at(i);
            if (c == u'\n') {
                lines << line;
                line.clear();
                continue;
            }
            if (!line.isEmpty() && metrics.horizontalAdvance(line + c) > width) {
                lines << line;
                line.clear();
                if (c == u' ') {
                    while (i + 1 < text.size() && text.at(i + 1) == u' ')
                        ++i;
                    continue;
                }
            }
            line += c;
        }
        if (!line.isEmpty())
            lines << line;
        return lines;
    }
};

} // namespace

QString HelpWindow::contactEmail()
{
    return QString::fromUtf8(PICTRA_CONTACT_EMAIL);
}

QString HelpWindow::installedManual()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + u'/'
                           + QString::fromUtf8(PICTRA_MANUAL_FROM_BINARY));
}

QString HelpWindow::manualUrl()
{
    const QString configured = QString::fromUtf8(PICTRA_MANUAL_URL);
    return configured.isEmpty() ? kOpenInstalledManual : configured;
}

QUrl HelpWindow::manualLink()
{
    const QString configured = QString::fromUtf8(PICTRA_MANUAL_URL);
    return configured.isEmpty() ? QUrl::fromLocalFile(installedManual()) : QUrl(configured);
}

HelpWindow::HelpWindow(QWidget *parent)
    : AppWindow(Role::Help, parent)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("困ったときは"));
    layout::setColours(this, layout::kWindowGrey);
    layout::setClientSize(this, 7365, 4200);

    // The band across the top, behind the hint.
    auto *band = makeControl<Shape>(this, "Shape1", -120, 120, 6735, 615);
    band->setKind(Shape::Kind::Rectangle);
    band->setBorderColour(QColor());
    band->setFillColour(layout::vb(0x00FF8080));

    auto *hint = makeControl<HintLabel>(this, "Label5", -1080, 360, 7695, 855);
    hint->setFont(layout::font(18));
    hint->setBackColour(layout::vb(0x00FFC0C0));
    hint->setForeColour(Qt::black);
    hint->setText(kUsageHint);

    auto *mailCaption = makeControl<Label>(this, "Label1", 360, 1440, 7095, 495);
    mailCaption->setFont(layout::font(12, true));
    mailCaption->setBackColour(layout::vb(0x00FFC0FF));
    mailCaption->setText(QStringLiteral("ご要望・質問等は  窓口宛にメールを\u3000"));

    auto *mail = makeControl<Label>(this, "Label2", 360, 1800, 7095, 615);
    mail->setFont(layout::font(26.25, true));
    mail->setBackColour(layout::vb(0x00FF80FF));
    mail->setText(contactEmail());
    // The address can be copied; it is text, never a link that opens anything.
    mail->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *manualCaption = makeControl<Label>(this, "Label3", 360, 2520, 7095, 495);
    manualCaption->setFont(layout::font(15.75, true));
    manualCaption->setBackColour(layout::vb(0x00FFC0FF));
    manualCaption->setText(QStringLiteral("PICTRAのマニュアルは"));

    auto *manual = makeControl<Label>(this, "Label4", 360, 2880, 7095, 615);
    manual->setFont(layout::font(26.25, true));
    manual->setBackColour(layout::vb(0x00FF80FF));
    manual->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    manual->setText(manualUrl());
    // A click opens the manual in the desktop's viewer.
    manual->setCursor(Qt::PointingHandCursor);
    manual->setToolTip(
        QStringLiteral("クリックするとマニュアルを開きます（%1）")
            .arg(manualLink().isLocalFile() ? QDir::toNativeSeparators(installedManual()) : manualLink().toString()));
    connect(manual, &Label::clicked, this, [] { (void)platform().openDocument(manualLink()); });

    auto *closeButton =
        makeButton(this, "Command1", QStringLiteral("閉じる"), 2520, 3600, 2415, 495, layout::font(12, true));
    connect(closeButton, &QPushButton::clicked, this, &HelpWindow::closeButton);
}

void HelpWindow::closeButton()
{
    close();
    if (AppWindow *main = Navigator::instance().window(Role::Main)) {
        main->show();
        main->setEnabled(true);
    }
}

} // namespace pictra
