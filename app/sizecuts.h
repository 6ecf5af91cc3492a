#pragma once

#include "app/headsize.h"
#include "imaging/files.h"

#include <QImage>

#include <functional>
#include <vector>

namespace pictra {

// The quality the five size images are written at.
inline constexpr int kSizeImageQuality = 75;

// The five cuts of the trimming, A to E, for the marks on the photo and the document:
// each size's crop and the file pathOf(code) names.
std::vector<imaging::FileControl::Cut> sizeCuts(const HeadMarks &marks, Document document,
                                                const std::function<QString(QChar code)> &pathOf);

// Cuts the five sizes of photo and writes them as the trimming does, through file (its
// progress and abort apply): the one way the size images are made, by the wizard and
// without it.
imaging::FileControl::CutsEnd saveSizeImages(imaging::FileControl &file, const QImage &photo, const HeadMarks &marks,
                                             Document document, const std::function<QString(QChar code)> &pathOf,
                                             imaging::Failure *why = nullptr);
// The same, as the job of stop.
imaging::FileControl::CutsEnd saveSizeImages(imaging::FileControl &file, const QImage &photo, const HeadMarks &marks,
                                             Document document, const std::function<QString(QChar code)> &pathOf,
                                             const imaging::StopToken &stop, imaging::Failure *why = nullptr);

} // namespace pictra
