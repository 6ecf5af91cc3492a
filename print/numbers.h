#pragma once

#include <QString>

#include <optional>

namespace pictra::print {

// value as the shortest decimal text with at most 15 significant digits and no trailing
// zeros: 1.4, 455.5, 1.28571428571429 (45 / 35).
QString decimalText(double value);

// A ratio as the trimming window shows it: rounded to hundredths (halves to even), in
// decimalText's form: 1.4, 1.29 (45 / 35), 2. Fifteen digits do not fit its boxes, and a
// rubber band drawn in screen pixels is not finer than that.
QString ratioText(double ratio);

// A number as a Japanese user types it into a size box: full-width digits, "．" for the
// point, full-width signs; spaces (ideographic ones too) around it and a leading plus
// are dropped. Plain decimal notation only ("45", "45.5", ".5", "45."); nullopt for
// anything else, including empty text.
std::optional<double> typedNumber(const QString &text);

} // namespace pictra::print
