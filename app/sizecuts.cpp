#include "app/sizecuts.h"

namespace pictra {

std::vector<imaging::FileControl::Cut> sizeCuts(const HeadMarks &marks, Document document,
                                                const std::function<QString(QChar code)> &pathOf)
{
    std::vector<imaging::FileControl::Cut> cuts;
    for (const imaging::TrimConstants &trim : sizeTrims(document)) {
        const imaging::CropRect crop = imaging::cropRectangle(trim, marks.head, marks.nose, marks.chin);
        cuts.push_back({crop.xs(), crop.ys(), pathOf(trim.code)});
    }
    return cuts;
}

imaging::FileControl::CutsEnd saveSizeImages(imaging::FileControl &file, const QImage &photo, const HeadMarks &marks,
                                             Document document, const std::function<QString(QChar code)> &pathOf,
                                             imaging::Failure *why)
{
    return file.saveCuts(photo, sizeCuts(marks, document, pathOf), kSizeImageQuality, why);
}

imaging::FileControl::CutsEnd saveSizeImages(imaging::FileControl &file, const QImage &photo, const HeadMarks &marks,
                                             Document document, const std::function<QString(QChar code)> &pathOf,
                                             const imaging::StopToken &stop, imaging::Failure *why)
{
    return file.saveCuts(photo, sizeCuts(marks, document, pathOf), kSizeImageQuality, stop, why);
}

} // namespace pictra
