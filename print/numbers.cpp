/*
 * Turns numbers into the text shown to the user, and typed text into numbers. typedNumber() first
 * rewrites full-width characters as ASCII, then checks the form, and converts last.
 */
#include "print/numbers.h"

#include <QRegularExpression>

#include <cmath>

namespace pictra::print {

QString decimalText(double value)
{
    // 'g' drops trailing zeros; 15 digits hide the binary error of products such as
    // 10 x 45.55 (455.49999999999994).
    return QString::number(value, 'g', 15);
}

QString ratioText(double ratio)
{
    // 45 / 35 becomes 128.57, then 129, then 1.29.
    return decimalText(std::nearbyint(ratio * 100) / 100);
}

std::optional<double> typedNumber(const QString &text)
{
    QString s;
    s.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'０' && u <= u'９')
            s.append(QChar(u'0' + (u - u'０')));
        else if (u == u'．')
            s.append(u'.');
        else if (u == u'＋')
            s.append(u'+');
        else if (u == u'－' || u == u'−')
            s.append(u'-');
        else if (u == u'\u3000')
            s.append(u' ');
        else
            s.append(c);
    }
    s = s.trimmed();
    if (s.startsWith(u'+'))
        s = s.mid(1).trimmed();

    static const QRegularExpression decimal(QStringLiteral("^-?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
    if (!decimal.match(s).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = s.toDouble(&ok);
    // Hundreds of digits fit the pattern yet overflow a double.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace pictra::print
