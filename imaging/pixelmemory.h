#pragma once

#include <QImage>

namespace pictra::imaging {

// What a new image's pixels hold before its maker writes them.
enum class Pixels {
    Zero, // all zero (black), whatever memory the image gets
    WrittenWhole // undefined: the caller writes every pixel before anyone reads one
};

// A new Format_RGB32 image of width x height (both > 0), null when memory is short.
// Large images get their own mapping backed by huge pages where the system offers
// them, so that filling a fresh 100 MB result does not take tens of thousands of page
// faults. When the last copy goes, the mapping is kept for the next image of about its
// size and returned to the system when the next image does not fit it. A kept mapping
// still holds the pixels of the image before: it is zeroed for Pixels::Zero, and only
// makers that write every pixel (the effects, the JPEG and HEIF decoders, the move into
// pixel memory; tests check each) may ask for Pixels::WrittenWhole.
QImage newRgb32Image(int width, int height, Pixels pixels = Pixels::Zero);

// image in that memory when it is a Format_RGB32 image large enough to get it there: a
// copy when its pixels lie elsewhere (as Qt's readers leave them), image itself when
// they are there already or memory is short.
QImage inPixelMemory(QImage image);

// For a maker that consumes image, its only holder (a turn that replaces the photo):
// gives the memory of its rows before row (releaseRowsBefore) or from row on
// (releaseRowsFrom) back to the system in whole huge pages, so that the rows already
// used stop counting in the process's memory while the result grows; released rows read
// as zero from then on (a huge page that row lies in is kept). False, changing nothing,
// when image shares its pixels or they lie outside pixel memory.
bool releaseRowsBefore(const QImage &image, int row);
bool releaseRowsFrom(const QImage &image, int row);

// For a turn that consumes from into to (each its images' only holder, both in pixel
// memory): moves the pages of from's bytes [fromOffset, fromOffset + bytes) to to's bytes
// [toOffset, toOffset + bytes), where to has nothing in memory yet, so that to's rows
// there need no fresh zeroed pages; from's bytes there read as zero from then on, as
// after releaseRowsBefore. The offsets and bytes are whole huge pages. False, changing
// nothing, when the pages cannot be moved (pixels elsewhere, shared, out of range, or
// to's range already in memory).
bool movePages(const QImage &from, qsizetype fromOffset, const QImage &to, qsizetype toOffset, qsizetype bytes);

// For a maker about to write image's bytes [from, to) on the workers (image its only
// holder, in pixel memory): brings the huge pages there that are not in memory yet in
// first, on the workers, one page a thread. A fresh page is zeroed at its first write;
// left to the writers, each waits on its own page, and threads writing rows of one page
// zero a page each at once, all but one in vain. The pixels do not change. False,
// changing nothing, when image shares its pixels or they lie outside pixel memory.
bool faultIn(const QImage &image, qsizetype from, qsizetype to);

// Gives the kept mapping (see newRgb32Image) back to the system now, for work that makes
// no large image: its pixels would otherwise stay resident beside that work's own memory.
void releaseKeptMemory();

// Gives the free pages of every thread's heap back to the system. The blocks a decode,
// a turn or a save freed on the workers stay in those threads' heaps (megabytes over
// fifteen workers) and would count beside the next step's own memory. Takes well under
// a millisecond; for the end of a large piece of work, not for a loop.
void trimHeap();

// Process-wide heap settings that keep freed megabyte blocks from staying in the
// process (called by configureImageLimits; once is enough, more calls do nothing).
void configureHeap();

} // namespace pictra::imaging
