#include "wizard/angleinput.h"

#include <QRegularExpression>

#include <cmath>

namespace pictra::wizard {

namespace {

// Full-width digits, point and signs to their ASCII forms.
QString toHalfWidth(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'０' && u <= u'９')
            out += QChar(u'0' + (u - u'０'));
        else if (u == u'．')
            out += u'.';
        else if (u == u'－' || u == u'\u2212') // full-width hyphen-minus, minus sign
            out += u'-';
        else if (u == u'＋')
            out += u'+';
        else
            out += c;
    }
    return out;
}

} // namespace

AngleInput AngleInput::parse(const QString &text)
{
    // trimmed() drops ordinary and ideographic spaces alike.
    const QString number = toHalfWidth(text).trimmed();
    if (number.isEmpty())
        return {};

    static const QRegularExpression decimal(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)$"));
    AngleInput refused;
    refused.kind = Kind::Refused;
    if (!decimal.match(number).hasMatch())
        return refused;

    bool ok = false;
    const double degrees = number.toDouble(&ok);
    if (!ok || !std::isfinite(degrees))
        return refused;
    // Default rounding mode: to nearest, ties to even.
    const double hundredths = std::nearbyint(degrees * -100.0);
    if (!(hundredths >= -2147483648.0 && hundredths <= 2147483647.0))
        return refused;

    AngleInput angle;
    angle.kind = Kind::Angle;
    angle.hundredths = int(hundredths);
    return angle;
}

} // namespace pictra::wizard
