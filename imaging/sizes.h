#pragma once

#include <QChar>

#include <array>
#include <cmath>
#include <cstddef>

namespace pictra::imaging {

// Every fact of one of the five standard sizes. The windows, the trimming, the sheets and
// the paths read them from here alone.
struct SizeFacts
{
    QChar code; // A..E: the size image's file name and its index below
    const char16_t *caption; // height first: "５＊５"
    int heightMm;
    int widthMm;
    double ratio; // width / height as the trimming uses it (written to five digits)
    // Margin above the head top and below the chin, as fractions of the face height.
    double trimTop;
    double trimBottom;
    const char *checkBoxName; // its box in the print-by-size window
    // Its own sheet: the last row and column of copies (0-based).
    short sheetLastRow;
    short sheetLastColumn;
    int allSizesCopies; // copies in its row of the all-sizes sheet
};

// By display index, which is also the order the sizes are written and loaded: A to E.
inline constexpr std::array<SizeFacts, 5> kSizeTable = {{
    {u'A', u"５＊５", 50, 50, 1.0, 0.11, 0.28, "Check5", 4, 2, 3},
    {u'B', u"４．５＊３．５", 45, 35, 0.77778, 0.259, 0.407, "Check4", 5, 4, 5},
    {u'C', u"４＊３", 40, 30, 0.75, 0.11, 0.37, "Check3", 6, 5, 6},
    {u'D', u"３．５＊２．５", 35, 25, 0.71429, 0.09, 0.5, "Check2", 6, 6, 7},
    {u'E', u"３＊２．５", 30, 25, 0.83333, 0.095, 0.33, "Check1", 7, 6, 7},
}};

namespace detail {
constexpr bool sizeTableHolds()
{
    for (std::size_t i = 0; i < kSizeTable.size(); ++i) {
        const SizeFacts &s = kSizeTable[i];
        // Codes A..E in order; the ratio is width / height to five digits.
        if (s.code != QChar(char16_t(u'A' + i)))
            return false;
        const double exact = double(s.widthMm) / s.heightMm;
        if (s.ratio - exact > 0.000005 || exact - s.ratio > 0.000005)
            return false;
        // Each size has its own box.
        for (std::size_t j = 0; j < i; ++j)
            for (std::size_t k = 0;; ++k) {
                if (s.checkBoxName[k] != kSizeTable[j].checkBoxName[k])
                    break;
                if (s.checkBoxName[k] == '\0')
                    return false;
            }
    }
    return true;
}
} // namespace detail
static_assert(detail::sizeTableHolds(), "sizes A..E, ratios of their sides, one box each");

// The facts of the size with code, or null.
constexpr const SizeFacts *sizeFacts(QChar code)
{
    for (const SizeFacts &s : kSizeTable)
        if (s.code == code)
            return &s;
    return nullptr;
}

} // namespace pictra::imaging
