// Makes docs/background-photos.png: real photos before and after their background is
// replaced with light blue, each over its hair edge enlarged three times, before and
// after. The faces are found and the background replaced as the wizard does it, with
// the default face kept and every other face found going with the background.
//
// usage: pictra_docpictures OUT.png
#include "face/landmarks.h"
#include "facemask/facemask.h"
#include "outline/outline.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pictra;

namespace {

struct Photo
{
    const char *file; // under the test data
    QRect crop; // of the photo and its result shown; empty: the whole photo
};

// The sample portrait, four real photos, and the right man of the group photo, cut from
// the group's result so that his neighbours' removal shows.
const Photo kPhotos[] = {
    {"portrait-astronaut.png", {}},          {"faces/bald.jpg", {}},       {"faces/face-above.jpg", {}},
    {"faces/group.jpg", {270, 0, 230, 375}}, {"faces/tight-crop.jpg", {}},
};

constexpr int kHeight = 280; // of a photo in the picture
constexpr int kZoom = 3; // the hair edge's enlargement
constexpr int kZoomHeight = 210; // of the enlarged hair edge in the picture
constexpr int kGap = 6;
const QColor kGapColour(128, 128, 128);

struct Panel
{
    QImage before, after; // scaled to kHeight
    QImage beforeZoom, afterZoom; // the hair edge, kZoomHeight high
};

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: pictra_docpictures OUT.png\n");
        return 2;
    }
    QString error;
    const auto detector = face::Detector::load(face::Detector::modelPath(), &error);
    if (!detector) {
        std::fprintf(stderr, "pictra_docpictures: %s\n", qPrintable(error));
        return 1;
    }
    std::vector<Panel> panels;
    int width = 0;
    for (const Photo &photo : kPhotos) {
        const QString path = QStringLiteral(PICTRA_TEST_DATA "/") + QString::fromLatin1(photo.file);
        const QImage source = QImage(path).convertToFormat(QImage::Format_RGB32);
        if (source.isNull()) {
            std::fprintf(stderr, "pictra_docpictures: cannot read %s\n", qPrintable(path));
            return 1;
        }
        const std::vector<face::FaceMarks> faces = facemask::findFaces(*detector, source);
        if (faces.empty()) {
            std::fprintf(stderr, "pictra_docpictures: no face in %s\n", qPrintable(path));
            return 1;
        }
        outline::Face seed;
        seed.points = faces.front().points;
        seed.headTop = faces.front().head;
        for (size_t i = 1; i < faces.size(); ++i)
            seed.others.push_back(faces[i].box);
        const auto replaced = outline::replaceBackground(source, seed, outline::kLightBlue);
        if (!replaced) {
            std::fprintf(stderr, "pictra_docpictures: %s: %s\n", qPrintable(path),
                         qPrintable(replaced.failure().reason));
            return 1;
        }
        const QRect crop = photo.crop.isEmpty() ? source.rect() : photo.crop;
        Panel panel;
        panel.before = source.copy(crop).scaledToHeight(kHeight, Qt::SmoothTransformation);
        panel.after = replaced->copy(crop).scaledToHeight(kHeight, Qt::SmoothTransformation);
        // The hair edge: at the head top, beside the nose line where the hair meets the
        // background on one side, as wide as the photo is shown.
        const face::FaceMarks &kept = faces.front();
        const int zoomWidth = panel.before.width() / kZoom, zoomHeight = kZoomHeight / kZoom;
        const double side = kept.box.width() * 0.3;
        const QRect edge(int(kept.hana - side - zoomWidth / 2.0), kept.head - zoomHeight / 3, zoomWidth, zoomHeight);
        const QRect inside = edge.translated(std::clamp(edge.left(), 0, source.width() - zoomWidth) - edge.left(),
                                             std::clamp(edge.top(), 0, source.height() - zoomHeight) - edge.top());
        panel.beforeZoom = source.copy(inside).scaled(panel.before.width(), kZoomHeight);
        panel.afterZoom = replaced->copy(inside).scaled(panel.before.width(), kZoomHeight);
        width += 2 * panel.before.width() + 2 * kGap;
        std::printf("%s: %zu faces, hair edge at %d,%d %dx%d\n", photo.file, faces.size(), inside.x(), inside.y(),
                    inside.width(), inside.height());
        panels.push_back(std::move(panel));
    }
    QImage picture(width - kGap, kHeight + kGap + kZoomHeight, QImage::Format_RGB32);
    picture.fill(kGapColour);
    {
        QPainter p(&picture);
        int x = 0;
        for (const Panel &panel : panels) {
            const int w = panel.before.width();
            p.drawImage(x, 0, panel.before);
            p.drawImage(x + w, 0, panel.after);
            p.drawImage(x, kHeight + kGap, panel.beforeZoom);
            p.drawImage(x + w, kHeight + kGap, panel.afterZoom);
            // A thin line between before and after.
            p.fillRect(x + w, 0, 1, picture.height(), kGapColour);
            x += 2 * w + 2 * kGap;
        }
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    if (!picture.save(out)) {
        std::fprintf(stderr, "pictra_docpictures: cannot write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("%s\n", qPrintable(QDir::toNativeSeparators(out)));
    return 0;
}
