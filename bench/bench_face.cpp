// Face landmarks on a 24 MP photo:
//   landmarks       detection and the three marks after the model is loaded, beside the
//                   reduction to the working copy alone
//   landmarks_refine  the head tops refined on the photo itself (as the wizard and
//                   --detect do after the search) a hundred times, beside one search
//   landmarks_hard  the same for a face near the detector's smallest size on the working
//                   copy, which takes the second search at twice the size, beside a photo
//                   with no face at all (every search: twice the size and four turned
//                   copies)
//   landmarks_load  loading the 68-point model, beside reading its file
//   checks          every photo check once the landmarks are known, beside one read of
//                   the face's pixels
#include "benchutil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>

#include "app/checks.h"
#include "face/landmarks.h"

#include <cstdio>

using namespace pictra;

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QString modelPath = face::Detector::modelPath();

    // Load: each run a fresh model.
    std::shared_ptr<face::Detector> detector;
    const double loadMs = bench::medianMs([&] { detector = face::Detector::load(modelPath); }, 3);
    if (!detector) {
        std::fprintf(stderr, "bench landmarks: no face model at %s\n", qPrintable(modelPath));
        return 1;
    }
    const double readMs = bench::medianMs(
        [&] {
            QFile file(modelPath);
            if (file.open(QIODevice::ReadOnly))
                (void)file.readAll();
        },
        3);
    bench::report(QStringLiteral("landmarks_load"), loadMs, QStringLiteral("file read"), readMs);

    // The sample portrait enlarged to 4000 rows on a 6000 x 4000 photo-like background.
    const QImage portrait(QStringLiteral(PICTRA_BENCH_DATA "/portrait-astronaut.png"));
    QImage photo = bench::makePhoto(6000, 4000);
    {
        QPainter p(&photo);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(1000, 0, 4000, 4000), portrait);
    }
    bool found = true;
    const double detectMs = bench::medianMs([&] { found = found && detector->detect(photo).has_value(); });
    const double reduceMs = bench::medianMs([&] { (void)face::workingCopy(photo); });
    if (!found) {
        std::fprintf(stderr, "bench landmarks: no face found\n");
        return 1;
    }
    bench::report(QStringLiteral("landmarks"), detectMs, QStringLiteral("reduction alone"), reduceMs);

    const std::vector<face::FaceMarks> all = detector->detectAll(photo);
    if (all.empty() || all.front().headFrom == face::HeadFrom::Estimate) {
        std::fprintf(stderr, "bench landmarks_refine: no head top to refine\n");
        return 1;
    }
    const QSize workSize = face::workingSize(photo.size());
    int refined = 0;
    const double refineMs = bench::medianMs([&] {
        for (int i = 0; i < 100; ++i) {
            std::vector<face::FaceMarks> faces = all;
            face::refineHeadTops(photo, workSize, faces);
            refined += faces.front().head;
        }
    });
    if (refined == 0) {
        std::fprintf(stderr, "bench landmarks_refine: nothing measured\n");
        return 1;
    }
    bench::report(QStringLiteral("landmarks_refine"), refineMs, QStringLiteral("search"), detectMs);

    // The portrait's face (100 of its 512 pixels) about 55 pixels wide on the working copy.
    QImage small = bench::makePhoto(6000, 4000, 2);
    {
        QPainter p(&small);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(1700, 900, 2600, 2600), portrait);
    }
    const QImage empty = bench::makePhoto(6000, 4000, 3);
    bool smallFound = true, emptyFound = false;
    const double smallMs = bench::medianMs([&] {
        const auto marks = detector->detect(small);
        smallFound = smallFound && marks && marks->box.width() < face::kSmallFace * 6000 / face::kWorkSide;
    });
    const double emptyMs = bench::medianMs([&] { emptyFound = emptyFound || detector->detect(empty).has_value(); });
    if (!smallFound || emptyFound) {
        std::fprintf(stderr, "bench landmarks_hard: the small face was %s, a face was%s found on the empty photo\n",
                     smallFound ? "found" : "not found", emptyFound ? "" : " not");
        return 1;
    }
    bench::report(QStringLiteral("landmarks_hard"), smallMs, QStringLiteral("no face, every search"), emptyMs);

    // The checks of the passport document, from the marks and points found.
    const auto marks = detector->detect(photo);
    const HeadMarks head{double(marks->head), double(marks->hana), double(marks->ago)};
    std::size_t checks = 0;
    const double checksMs = bench::medianMs(
        [&] { checks += runChecks(photo, head, FacePoints(marks->points), Document::Passport).size(); });
    // The anchor: each pixel of the face's box read once, as the sharpness check must.
    const QRect box = marks->box.toAlignedRect().intersected(photo.rect());
    quint64 sum = 0;
    const double faceReadMs = bench::medianMs([&] {
        for (int y = box.top(); y <= box.bottom(); ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(photo.constScanLine(y));
            for (int x = box.left(); x <= box.right(); ++x)
                sum += qGreen(row[x]);
        }
    });
    if (checks == 0 || sum == 0) {
        std::fprintf(stderr, "bench checks: nothing measured\n");
        return 1;
    }
    bench::report(QStringLiteral("checks"), checksMs, QStringLiteral("face box read"), faceReadMs);
    return 0;
}
