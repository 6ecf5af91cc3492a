#pragma once

#include "app/paths.h"
#include "app/session.h"
#include "imaging/trimming.h"

#include <QPolygonF>
#include <QSize>
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace pictra {

// The document the photos are cut for. General cuts every size by its fixed proportions;
// a document with a rule cuts its rule's size to the rule and judges it by the rule.
enum class Document { General, Passport };

struct DocumentInfo
{
    Document document;
    const char16_t *name; // shown in the choice
    const char *key; // stored, and given as --document
};

inline constexpr std::array<DocumentInfo, 2> kDocuments = {{
    {Document::General, u"一般", "general"},
    {Document::Passport, u"パスポート", "passport"},
}};

const DocumentInfo &documentInfo(Document document);
// The document a stored or typed key names; nullopt for any other text.
std::optional<Document> documentOfKey(const QString &key);

// Where the choice is kept for the next photo: a section of its own, so that the
// sections of the photo and its names stay as they are.
inline const QString kSectionOptions = QStringLiteral("album_options");
inline const QString kDocumentKey = QStringLiteral("document");
// The stored choice; General when none is stored or the stored text names none.
Document storedDocument(const SettingsSnapshot &settings);
Document storedDocument();
[[nodiscard]] bool storeDocument(Document document);

// What a document demands of the head on its photo, in millimetres of the printed photo:
// the head (head top to chin) and the margin from the photo's top edge to the head top.
struct HeadRule
{
    Document document;
    const char16_t *name; // shown with the readout
    QChar code; // the size the rule is for
    double headMm;
    double headToleranceMm;
    double marginMm;
    double marginToleranceMm;
    const char16_t *source; // where the figures are published
};

// One row per document and size, each with its published source. A row is added only
// with an official source that gives the figures in millimetres.
inline constexpr std::array<HeadRule, 1> kHeadRules = {{
    {Document::Passport, u"パスポート", u'B', 34.0, 2.0, 4.0, 2.0,
     u"外務省「パスポート申請用写真の規格」: 縦45 mm×横35 mm、頭頂からあごまで34 mm±2 mm、"
     u"写真の上端から頭頂まで4 mm±2 mm"},
}};

// The rule of document for size code; null when it has none.
const HeadRule *headRuleFor(Document document, QChar code);

// The crop constants of the size at index (0 is A) for document. The size of a rule is
// cut so that the head prints at the rule's head height with the rule's margin above it
// (the centres of its ranges), centred on the nose line; every other size keeps its fixed
// proportions.
imaging::TrimConstants sizeTrim(std::size_t index, Document document);
std::array<imaging::TrimConstants, 5> sizeTrims(Document document);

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
// "上", "下", "左" or "右".
QString sideName(Side side);

// Where the photo's own pixels lie in an image: the whole image, or, after turns, the
// turned outline of the photo as loaded (what lies outside it is white canvas).
struct PhotoArea
{
    QSize size; // the image's; invalid: not known
    QPolygonF outline; // image pixels (edges); empty: the whole image

    PhotoArea(QSize imageSize = QSize())
        : size(imageSize)
    {}
    bool isValid() const { return size.isValid(); }
    // The area after the image is turned by hundredths of a degree (positive
    // counter-clockwise on screen, as imaging::rotate) into an image of turnedSize, the
    // turn centred in it.
    PhotoArea turned(int hundredths, QSize turnedSize) const;
    // As stored: "w h x1 y1 x2 y2 ..." (the outline's corners); parse() takes it back.
    QString text() const;
    static PhotoArea parse(const QString &text, QSize imageSize);
};

// A crop edge beyond the photo: that side of the printed photo is white for mm.
struct Overrun
{
    Side side;
    double mm;
};

// The photo's area in a working image, kept beside it in the settings (section
// "album_area", keyed by the working image's path) while the image holds turned canvas.
// Stored for another image size, unreadable, or not stored: the whole image.
PhotoArea storedPhotoArea(const SettingsSnapshot &settings, const QString &workingPath, QSize imageSize);
PhotoArea storedPhotoArea(const QString &workingPath, QSize imageSize);
bool storePhotoArea(const QString &workingPath, const PhotoArea &area);

// The head of one size as it prints at the size's nominal height.
struct HeadReadout
{
    QChar code;
    bool valid = false; // false when the crop has no height (chin at or above the head top)
    double headMm = 0;
    double marginMm = 0;
    double ppi = 0; // source pixels per inch, vertically
    std::vector<Overrun> overruns; // top, bottom, left, right; empty when photo is unknown
    const HeadRule *rule = nullptr; // the document's rule for this size, if any
    bool headWithin = false;
    bool marginWithin = false;

    bool lowResolution() const { return valid && ppi < kMinimumPpi; }
};

// value within target +- tolerance, judged on the value as shown, to 0.1 mm.
bool withinRule(double value, double target, double tolerance);

// The readout of size (crop constants k) for the landmarks on a photo of size photo
// (an invalid photo size skips the overrun check), judged by document's rule for the
// size. The crop overruns a side by the deepest white along it: canvas beyond the image
// or beyond the photo's own outline in it. The printed scale is the size's height over the crop's rounded pixel height.
HeadReadout headReadout(const SizeInfo &size, const imaging::TrimConstants &k, const HeadMarks &marks,
                        const PhotoArea &photo, Document document);

// The five sizes A..E as document cuts them.
std::array<HeadReadout, 5> headReadouts(const HeadMarks &marks, const PhotoArea &photo, Document document);

// One line for a readout, with its rule verdict and its warnings:
// "４．５＊３．５  頭 27.0 mm  頭上 7.0 mm  パスポート 34±2/4±2 mm: 範囲外  ⚠ 150 ppi".
QString readoutLine(const HeadReadout &readout);

// The lines of all five, or a note when no landmarks are stored.
QString readoutText(const std::optional<HeadMarks> &marks, QSize photo, Document document);

} // namespace pictra
