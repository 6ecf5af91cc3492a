#pragma once

#include "imaging/result.h"
#include "print/sheets.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace pictra::print {

// Sheets for the photo printers of convenience stores, exported as JPEG at exact size.
// Positions are in tenths of a millimetre from the paper's top-left corner, as on A4.

struct StorePaper
{
    const char *key; // on the command line: "L", "2L"
    const char16_t *name; // shown: "L判", "2L判"
    int width; // 0.1 mm
    int height; // 0.1 mm
};

inline constexpr std::array<StorePaper, 2> kStorePapers = {{
    {"L", u"L判", 890, 1270},
    {"2L", u"2L判", 1270, 1780},
}};
inline constexpr std::array<int, 2> kStoreDpis = {300, 350};
inline constexpr int kStoreQuality = 95;

// Store printers crop borderless prints: nothing lies within 5 mm of the edge.
inline constexpr int kSafeBorder = 50;
// At the bottom of the safe area: the 50 mm scale bar and its label.
inline constexpr int kScaleStrip = 60;
inline constexpr int kScaleBarLength = 500;
inline constexpr int kScaleBarThickness = 8;
// Between the blocks of two sizes, room for both blocks' cut marks.
inline constexpr int kBlockGap = 60;
// Cut marks continue the frame lines outward: 0.5 mm off the copy, 2 mm long.
inline constexpr int kCutMarkOffset = 5;
inline constexpr int kCutMarkLength = 20;

// Copies wanted of each size, by display index (A..E).
using StoreCopies = std::array<int, 5>;

const StorePaper *storePaper(const QString &key);

// "A=2,E=4": size codes A..E with counts 0..99, each code once, at least one copy in
// all. nullopt with *error set otherwise.
std::optional<StoreCopies> parseCopies(const QString &text, QString *error);

// A laid-out store sheet: the copies (one block of rows per size, largest size first; a
// last, shorter row is left-aligned with its block; blocks side by side where they fit,
// each line of blocks centred across the safe area), their cut marks and the scale bar.
struct StoreSheet
{
    const StorePaper *paper = nullptr;
    Sheet sheet;
    std::vector<QLine> cutMarks; // 0.1 mm
    QRect scaleBar; // 0.1 mm, exactly kScaleBarLength long
    QPoint labelAt; // baseline start of the bar's label, 0.1 mm
};

// Lays out copies of images (images[k] is size code k) on paper with the grid code of the
// A4 sheets. A mix that does not fit the safe area fails with a message that says so.
imaging::Result<StoreSheet> storeSheet(const StorePaper &paper, const StoreCopies &copies,
                                       const std::array<QImage, 5> &images);

// Pixels of paper at dpi: each side rounded to the nearest pixel (L at 300 dpi: 1051 x 1500).
QSize storeSheetPixels(const StorePaper &paper, int dpi);

// The sheet drawn at dpi on white, by the routine that prints the A4 sheets.
imaging::Result<QImage> renderStoreSheet(const StoreSheet &sheet, int dpi);

// The folder offered for sheets: "sheets" in the size-image folder.
QString defaultSheetFolder();

// Lays out, draws and writes the sheet to path as JPEG at quality 95 with dpi recorded.
imaging::Result<void> exportStoreSheet(const StorePaper &paper, int dpi, const StoreCopies &copies,
                                       const std::array<QImage, 5> &images, const QString &path);

} // namespace pictra::print
