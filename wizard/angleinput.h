#pragma once

#include <QString>

namespace pictra::wizard {

// The turning angle as typed in the adjust step's box: a decimal number of degrees,
// also in full-width characters as a Japanese input method gives them ("９０", "－４５",
// "０．５"); spaces and ideographic spaces around it are ignored.
struct AngleInput
{
    enum class Kind {
        Empty, // nothing typed: the turn runs with 0 after the message
        Angle, // a number whose hundredths fit a signed 32-bit integer
        Refused, // anything else: the message and no turn
    };

    Kind kind = Kind::Empty;
    // What the turn is given: degrees x -100, to the nearest integer, halves to even
    // (a typed 90 gives -9000, 0.125 gives -12). 0 unless kind is Angle.
    int hundredths = 0;

    static AngleInput parse(const QString &text);
};

} // namespace pictra::wizard
