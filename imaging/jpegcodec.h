#pragma once

#include "imaging/progress.h"
#include "imaging/result.h"

#include <QByteArrayView>
#include <QImage>
#include <QList>

#include <functional>
#include <vector>

namespace pictra::imaging::detail {

class AtomicFile;

// Decodes a whole JPEG file held in memory into Format_RGB32, turned upright by its
// Exif orientation, with its ICC profile as the image's colour space. Truncated or
// damaged entropy data is an error (libjpeg's grey fill is never shown). Progress runs
// from 0 to 99.
// A file written in restart intervals of whole MCU rows (as encodeJpeg writes large
// images) decodes in strips on the worker threads, to the same pixels; a file of one
// baseline scan without restart markers (as cameras write) in bands, its entropy data
// cut where the parses of its pieces meet, to the same pixels too. Whatever the parses
// do not agree on decodes in one piece.
Result<QImage> decodeJpeg(QByteArrayView data, Progress &progress);
// The same in one piece on the calling thread.
Result<QImage> decodeJpegSerially(QByteArrayView data, Progress &progress);
// Restart-interval strips decodeJpeg would decode data in; 0 when there are none.
int jpegStripCount(QByteArrayView data);
// Bands decodeJpeg would decode a file without restart markers in; 0 when not so.
int jpegSplitBands(QByteArrayView data);

// A picture of the file for showing only: decoded at 1/2, 1/4 or 1/8 of each side, the
// smallest that still holds atLeast (upright), else whole. Never for saving or cutting.
Result<QImage> decodeJpegAtLeast(QByteArrayView data, QSize atLeast, Progress &progress);
// The same in one piece on the calling thread.
Result<QImage> decodeJpegAtLeastSerially(QByteArrayView data, QSize atLeast, Progress &progress);

// A marker segment written after the JFIF header: marker code (JPEG_APP0 + n) and body.
struct JpegSegment
{
    int marker;
    QByteArray data; // at most 65533 bytes
};

// Writes image as baseline JPEG at quality 1..100: 4:4:4 chroma at 90 and above,
// 4:2:0 below; the JFIF density is the image's dots per metre when set. Progress runs
// from `from` to `to` by bands of scanlines.
Result<void> encodeJpeg(const QImage &image, int quality, AtomicFile &out, Progress &progress, int from, int to,
                        const QList<JpegSegment> &segments = {});

// One image of encodeJpegs, made a band of rows at a time, and the file it goes to.
struct JpegTarget
{
    QSize size;
    // Rows [first, first + rows.height()) of the image into rows (Format_RGB32, a new
    // image's density); called from any thread at once.
    std::function<void(QImage &rows, int first)> fill;
    // The same rows where they already lie, read in place of a fill when not null (a null
    // image, or no function: they are filled).
    std::function<QImage(int first, int rows)> inPlace;
    AtomicFile *out;
};

// Writes every image to its file as encodeJpeg writes the whole image, to the same bytes
// (no segments), all in one run on the worker threads: the strips of every image, or
// the whole of one not cut into strips, are made and encoded at once and written by the
// calling thread in order, file after file, so that small images keep every thread busy
// too and no whole image is held. Progress runs from `from` to `to` over all of them.
// reached is the file the run ended in: on failure the one that failed (those before it
// are written whole), else the count.
Result<void> encodeJpegs(const std::vector<JpegTarget> &targets, int quality, Progress &progress, int from, int to,
                         std::size_t &reached);

// The Exif orientation (1..8) in the body of an APP1 segment ("Exif\0\0" + TIFF data);
// 1 when there is none or it is unreadable.
int exifOrientation(QByteArrayView app1);

// Turns an image stored with Exif orientation 2..8 upright.
QImage applyExifOrientation(const QImage &image, int orientation);

} // namespace pictra::imaging::detail
