#include "app/checkpanel.h"

#include "app/layout.h"
#include "app/paths.h"

#include <QGridLayout>
#include <QLabel>

namespace pictra {

namespace {

QString markColour(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Ok:
        return QStringLiteral("#1a7f37");
    case Verdict::Near:
        return QStringLiteral("#9a6700");
    case Verdict::Fail:
        return QStringLiteral("#cf222e");
    }
    return {};
}

QString markHtml(Verdict verdict)
{
    return QStringLiteral("<b style=\"color:%1\">%2</b>").arg(markColour(verdict), verdictMark(verdict));
}

const Check *checkNamed(const std::vector<Check> &checks, const QString &name)
{
    for (const Check &c : checks)
        if (c.name == name)
            return &c;
    return nullptr;
}

} // namespace

QString checkTip(const Check &c)
{
    return c.caption + QStringLiteral(": ") + valueText(c) + QStringLiteral("（規格 ") + limitText(c)
           + QStringLiteral("）") + u'\n' + verdictMark(c.verdict) + u' ' + c.advice;
}

CheckPanel::CheckPanel(QWidget *parent)
    : QWidget(parent)
{
    setAutoFillBackground(true);
    layout::setColours(this, Qt::white, Qt::black);
    setFont(layout::font(8));
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(4, 3, 4, 3);
    m_grid->setHorizontalSpacing(8);
    m_grid->setVerticalSpacing(1);
}

QLabel *CheckPanel::cell(const QString &text, const QString &name, bool bold)
{
    auto *l = new QLabel(this);
    l->setTextFormat(Qt::RichText);
    l->setText(text);
    if (!name.isEmpty())
        l->setObjectName(name);
    if (bold) {
        QFont f = font();
        f.setBold(true);
        l->setFont(f);
    }
    return l;
}

void CheckPanel::clearCells()
{
    while (QLayoutItem *item = m_grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

void CheckPanel::setChecks(const std::vector<Check> &checks, const QString &note)
{
    m_checks = checks;
    clearCells();
    int row = 0;
    const auto html = [](const QString &s) { return s.toHtmlEscaped(); };
    // A check with nothing to judge against shows a dash, unless a note makes it near.
    const auto mark = [](const Check &c) {
        if ((!c.limit || (!c.limit->min && !c.limit->max)) && c.verdict == Verdict::Ok)
            return QStringLiteral("<span style=\"color:#57606a\">－</span>");
        return markHtml(c.verdict);
    };
    if (const Check *ppi = checkNamed(checks, QStringLiteral("resolution_ppi_A"))) {
        m_grid->addWidget(cell(QStringLiteral("サイズ"), {}, true), row, 0);
        m_grid->addWidget(cell(QStringLiteral("頭の高さ mm"), {}, true), row, 1);
        m_grid->addWidget(cell(QStringLiteral("頭上の余白 mm"), {}, true), row, 2);
        m_grid->addWidget(cell(QStringLiteral("解像度 ") + html(limitText(*ppi)), {}, true), row, 3);
        ++row;
        for (const SizeInfo &size : kSizes) {
            m_grid->addWidget(cell(QString::fromUtf16(size.caption), {}), row, 0);
            int column = 1;
            for (const char *kind : {"head_mm_", "margin_mm_", "resolution_ppi_"}) {
                const QString name = QLatin1String(kind) + size.code;
                const Check *c = checkNamed(checks, name);
                if (!c)
                    continue;
                // Units in the heading; the limit beside a value only where a rule sets
                // one (the resolution's is in the heading); a note as ⚠, told in full
                // by the tooltip.
                QString text =
                    mark(*c) + u' ' + (c->measured ? QString::number(c->value, 'f', c->decimals) : QStringLiteral("—"));
                if (!c->note.isEmpty())
                    text += QStringLiteral(" ⚠");
                if (c->limit && (c->limit->min || c->limit->max) && column < 3)
                    text += QStringLiteral(" <span style=\"color:#57606a\">(")
                            + html(limitText(*c).remove(QStringLiteral(" mm"))) + QStringLiteral(")</span>");
                QLabel *l = cell(text, QStringLiteral("check_") + name);
                l->setToolTip(QString::fromUtf16(size.caption) + u' ' + checkTip(*c));
                m_grid->addWidget(l, row, column++);
            }
            ++row;
        }
    }
    for (const Check &c : checks) {
        if (c.name.startsWith(u"head_mm_") || c.name.startsWith(u"margin_mm_") || c.name.startsWith(u"resolution_ppi_"))
            continue;
        QLabel *markCell = cell(mark(c), QStringLiteral("check_") + c.name);
        QLabel *caption = cell(html(c.caption), {});
        QLabel *value = cell(html(valueText(c)), {});
        QLabel *limit =
            cell(QStringLiteral("<span style=\"color:#57606a\">") + html(limitText(c)) + QStringLiteral("</span>"), {});
        const QString tip = checkTip(c);
        for (QLabel *l : {markCell, caption, value, limit})
            l->setToolTip(tip);
        m_grid->addWidget(markCell, row, 0, Qt::AlignRight);
        m_grid->addWidget(caption, row, 1);
        m_grid->addWidget(value, row, 2);
        m_grid->addWidget(limit, row, 3);
        ++row;
    }
    if (!note.isEmpty()) {
        QLabel *l = cell(html(note), QStringLiteral("checkNote"));
        l->setWordWrap(true);
        m_grid->addWidget(l, row++, 0, 1, 4);
    }
    for (int r = 0; r < m_grid->rowCount(); ++r)
        m_grid->setRowStretch(r, 0);
    m_grid->setRowStretch(row, 1);
    m_grid->setColumnStretch(3, 1);
}

} // namespace pictra
