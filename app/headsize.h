#pragma once

#include "app/paths.h"
#include "app/session.h"
#include "imaging/trimming.h"

#include <QSize>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace pictra {

// What a document demands of the head on its photo, in millimetres of the printed photo:
// the head (head top to chin) and the margin from the photo's top edge to the head top.
struct HeadRule
{
    const char16_t *name; // shown with the readout
    QChar code; // the size the rule is for
    double headMm;
    double headToleranceMm;
    double marginMm;
    double marginToleranceMm;
};

// One row per document. Sources:
// - パスポート: Ministry of Foreign Affairs of Japan, 「パスポート申請用写真の規格」:
//   45 x 35 mm, head top to chin 34 mm +-2 mm, photo top edge to head top 4 mm +-2 mm.
// More rows (My Number card, residence card, resume photo) go here with their source.
inline constexpr std::array<HeadRule, 1> kHeadRules = {{
    {u"パスポート", u'B', 34.0, 2.0, 4.0, 2.0},
}};

// A size image printed from fewer source pixels than this per inch looks soft.
inline constexpr double kMinimumPpi = 200.0;

// The three clicks: head top y, nose x, chin y, in photo pixels.
struct HeadMarks
{
    double head = 0;
    double nose = 0;
    double chin = 0;
};

// The marks of a photo's landmarks; nullopt while any of them is not set.
std::optional<HeadMarks> headMarksOf(const Landmarks &landmarks);

enum class Side { Top, Bottom, Left, Right };

// A crop edge beyond the photo: that side of the printed photo is white for mm.
struct Overrun
{
    Side side;
    double mm;
};

// The head of one size as it prints at the size's nominal height.
struct HeadReadout
{
    QChar code;
    bool valid = false; // false when the crop has no height (chin at or above the head top)
    double headMm = 0;
    double marginMm = 0;
    double ppi = 0; // source pixels per inch, vertically
    std::vector<Overrun> overruns; // top, bottom, left, right; empty when photo is unknown
    const HeadRule *rule = nullptr; // the first rule for this size, if any
    bool headWithin = false;
    bool marginWithin = false;

    bool lowResolution() const { return valid && ppi < kMinimumPpi; }
};

// The readout of size (crop constants k) for the landmarks on a photo of size photo
// (an invalid photo size skips the overrun check). The printed scale is the size's
// height over the crop's rounded pixel height.
HeadReadout headReadout(const SizeInfo &size, const imaging::TrimConstants &k, const HeadMarks &marks, QSize photo);

// The five sizes A..E.
std::array<HeadReadout, 5> headReadouts(const HeadMarks &marks, QSize photo);

// One line for a readout, with its rule verdict and its warnings:
// "４．５＊３．５  頭 27.0 mm  頭上 7.0 mm  パスポート 34±2/4±2 mm: 範囲外  ⚠ 150 ppi".
QString readoutLine(const HeadReadout &readout);

// The lines of all five, or a note when no landmarks are stored.
QString readoutText(const std::optional<HeadMarks> &marks, QSize photo);

} // namespace pictra
