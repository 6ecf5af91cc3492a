/*
 * Checks how typed text becomes a rotation angle in hundredths of a degree with the sign reversed.
 * parse_data() lists the texts with the kind and number expected, and parse() runs once for each
 * row. The rows cover plain and full-width numbers, blank input, text that is refused and the
 * limits of the 32-bit result.
 */
#include "wizard/angleinput.h"

#include <QTest>

using pictra::wizard::AngleInput;
using Kind = AngleInput::Kind;

class TestAngleInput : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void TestAngleInput::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("hundredths");

    // The kinds travel through the table as int, which needs no metatype registration and prints
    // readably when a comparison fails.
    const int angle = int(Kind::Angle);
    const int refused = int(Kind::Refused);
    const int empty = int(Kind::Empty);

    // Degrees x -100: a typed 90 turns clockwise.
    QTest::newRow("90") << QStringLiteral("90") << angle << -9000;
    QTest::newRow("-90") << QStringLiteral("-90") << angle << 9000;
    QTest::newRow("+45") << QStringLiteral("+45") << angle << -4500;
    QTest::newRow("0") << QStringLiteral("0") << angle << 0;
    // Halves to the even integer: -12.5 gives -12, -37.5 gives -38.
    QTest::newRow("0.125") << QStringLiteral("0.125") << angle << -12;
    QTest::newRow("-0.125") << QStringLiteral("-0.125") << angle << 12;
    QTest::newRow("0.375") << QStringLiteral("0.375") << angle << -38;
    QTest::newRow(".5") << QStringLiteral(".5") << angle << -50;
    QTest::newRow("12.") << QStringLiteral("12.") << angle << -1200;
    // Two full turns stay as typed; the angle is not reduced to one turn.
    QTest::newRow("720") << QStringLiteral("720") << angle << -72000;

    // As a Japanese input method types them.
    QTest::newRow("full-width 90") << QStringLiteral("９０") << angle << -9000;
    QTest::newRow("full-width -1.5") << QStringLiteral("－１．５") << angle << 150;
    QTest::newRow("full-width +") << QStringLiteral("＋３０") << angle << -3000;
    // U+2212, the typographic minus, counts as a sign like the ASCII hyphen: -45 x -100 = 4500.
    QTest::newRow("minus sign") << QStringLiteral("\u221245") << angle << 4500;
    QTest::newRow("mixed widths") << QStringLiteral("1８0") << angle << -18000;
    QTest::newRow("spaces around") << QStringLiteral("  90\u3000") << angle << -9000;

    // Blank input has a kind of its own because the wizard treats it differently: it shows the
    // message and still turns by 0, while refused text stops the turn.
    QTest::newRow("empty") << QString() << empty << 0;
    QTest::newRow("spaces only") << QStringLiteral(" \u3000 ") << empty << 0;

    QTest::newRow("letters") << QStringLiteral("abc") << refused << 0;
    QTest::newRow("unit typed") << QStringLiteral("90度") << refused << 0;
    QTest::newRow("space inside") << QStringLiteral("9 0") << refused << 0;
    QTest::newRow("two points") << QStringLiteral("1.2.3") << refused << 0;
    QTest::newRow("two signs") << QStringLiteral("--90") << refused << 0;
    QTest::newRow("sign alone") << QStringLiteral("-") << refused << 0;
    QTest::newRow("point alone") << QStringLiteral(".") << refused << 0;
    // A general number parser would read this as 100; here only digits, one sign and one point may
    // appear.
    QTest::newRow("exponent") << QStringLiteral("1e2") << refused << 0;
    QTest::newRow("comma") << QStringLiteral("1,5") << refused << 0;
    QTest::newRow("hex") << QStringLiteral("0x10") << refused << 0;
    QTest::newRow("infinity") << QStringLiteral("inf") << refused << 0;
    // These are decimal digits in Unicode too, but only ASCII and full-width ones are taken.
    QTest::newRow("arabic-indic digits") << QStringLiteral("\u0669\u0660") << refused << 0;

    // The hundredths must fit a signed 32-bit integer.
    QTest::newRow("int32 minimum") << QStringLiteral("21474836.48") << angle << int(-2147483647 - 1);
    // The reversed sign swaps the limits: the negative text reaches the maximum, and the positive
    // one can go 0.01 further, as the range has one more negative value.
    QTest::newRow("int32 maximum") << QStringLiteral("-21474836.47") << angle << 2147483647;
    QTest::newRow("below minimum") << QStringLiteral("21474836.49") << refused << 0;
    QTest::newRow("above maximum") << QStringLiteral("-21474836.48") << refused << 0;
    // A 1 with 400 zeros is beyond the range of a double, about 1.8e308, and must be refused as
    // well.
    QTest::newRow("far beyond") << QStringLiteral("1") + QString(400, u'0') << refused << 0;
}

void TestAngleInput::parse()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(int, hundredths);

    const AngleInput a = AngleInput::parse(text);
    QCOMPARE(int(a.kind), kind);
    // Compared for each kind, so empty and refused input must leave 0 here.
    QCOMPARE(a.hundredths, hundredths);
}

// Parsing needs no application object, so the test runs without one.
QTEST_APPLESS_MAIN(TestAngleInput)
#include "test_angleinput.moc"
