#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QRgb>
#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "imaging/result.h"

namespace pictra::outline {

// The 68 face points in the order of the face target's shape model (jaw 0-16, brows
// 17-26, nose 27-35, eyes 36-47, mouth 48-67), in pixels of the photo.
using FacePoints = std::array<QPointF, 68>;

// The face that seeds the outline: its points, and the head top (Y in photo pixels, hair
// included) when it is known; without it the head is taken from the face's proportions.
struct Face
{
    FacePoints points{};
    std::optional<double> headTop;
    // The boxes of the other faces found in the photo (photo pixels): other people, whose
    // faces are taken as sure background.
    std::vector<QRectF> others;
};

// Called on the calling thread between pieces of work: true when the user asked to stop.
using StopCheck = std::function<bool()>;
// Whole percentages 0..100, rising, on the calling thread.
using ProgressReport = std::function<void(int percent)>;

// The background colours offered to the user.
inline constexpr QRgb kWhite = 0xffffffff; // 255, 255, 255
inline constexpr QRgb kLightBlue = 0xffd6e6f5; // 214, 230, 245
inline constexpr QRgb kLightGrey = 0xffe6e6e6; // 230, 230, 230

// The person's share of every pixel of a photo.
struct PersonMask
{
    QImage alpha; // Format_Grayscale8 of the photo's size: 255 person, 0 background

    // The head top seen in the mask on columns x0..x1 (photo pixels, end excluded): the
    // median over those columns of the first row from the top where alpha reaches
    // half; nothing when no column in the range holds any person.
    std::optional<int> topRow(int x0, int x1) const;
};

// Why an outline was refused, for a caller that words the message itself.
enum class Refusal {
    None,
    Stopped, // the stop check said so
    TooSmall, // the photo or the face is too small to outline
    TooLarge, // more than imaging::kMaxPixels pixels
    FaceAtEdge, // part of the face lies on or beyond the photo's edge
    NoSeparation, // the person and the background could not be told apart
    OutOfMemory,
};

// The refusal behind a failure of the calls below (None for a success or another failure).
Refusal refusalOf(const imaging::Failure &failure);

// The person's alpha at the photo's full size. photo may be of any format; RGB32 and
// ARGB32 are read in place, others converted first.
imaging::Result<PersonMask> personMask(const QImage &photo, const Face &face, const StopCheck &stop = {});

// The photo with everything behind the person replaced by colour (its alpha ignored):
// Format_RGB32, the photo's size. The photo itself is not changed; after a stop or a
// failure nothing is returned.
imaging::Result<QImage> replaceBackground(const QImage &photo, const Face &face, QRgb colour,
                                          const ProgressReport &progress = {}, const StopCheck &stop = {});

// The colour of a command-line or stored name: "white", "blue", "grey" (or "gray"), or
// "#RRGGBB"; nothing for anything else.
std::optional<QRgb> colourOf(const QString &name);

} // namespace pictra::outline
