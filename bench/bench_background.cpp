// background: the background of a 24 MP photo (the sample portrait enlarged to 4000 rows
//             on a 6000 x 4000 photo-like background, saved as JPEG at 95) replaced with
//             white, the face's points given, beside decoding that JPEG.
// background_memory: peak memory of a fresh process that loads the photo and replaces its
//             background, over the decoded photo's size (goal <= 3).
#include "benchutil.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include "face/landmarks.h"
#include "imaging/files.h"
#include "outline/outline.h"

#include <cstdio>
#include <fstream>
#include <string>

using namespace pictra;

namespace {

bool writeFace(const outline::Face &face, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QTextStream out(&file);
    out << *face.headTop << '\n';
    for (const QPointF &p : face.points)
        out << p.x() << ' ' << p.y() << '\n';
    return out.status() == QTextStream::Ok;
}

std::optional<outline::Face> readFace(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QTextStream in(&file);
    outline::Face face;
    double head = 0;
    in >> head;
    face.headTop = head;
    for (QPointF &p : face.points) {
        double x = 0, y = 0;
        in >> x >> y;
        p = QPointF(x, y);
    }
    if (in.status() != QTextStream::Ok)
        return std::nullopt;
    return face;
}

// Peak resident memory of this process image: the kernel's high-water mark of the
// address space, which starts afresh at exec (getrusage's maximum would carry the
// parent's over, since the child was forked from it).
double peakOfThisImageMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// The child of background_memory.
int memoryRun(const QString &jpeg, const QString &facePath)
{
    const auto face = readFace(facePath);
    auto photo = imaging::loadImage(jpeg);
    if (!face || !photo) {
        std::fprintf(stderr, "bench background_memory: the photo or its face did not load\n");
        return 1;
    }
    const double decodedMb = photo->sizeInBytes() / (1024.0 * 1024.0);
    const auto replaced = outline::replaceBackground(*photo, *face, outline::kWhite);
    if (!replaced) {
        std::fprintf(stderr, "bench background_memory: %s\n", qPrintable(replaced.failure().reason));
        return 1;
    }
    const double peak = peakOfThisImageMb();
    std::printf("bench %s: project %.1f MB peak, decoded image %.1f MB, ratio %.2f (goal <= 3)\n",
                qPrintable(bench::benchName(QStringLiteral("background_memory"))), peak, decodedMb, peak / decodedMb);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    imaging::configureImageLimits();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--memory"))
        return memoryRun(args[2], args[3]);

    QTemporaryDir dir;
    const QImage portrait(QStringLiteral(PICTRA_BENCH_DATA "/portrait-astronaut.png"));
    QImage made = bench::makePhoto(6000, 4000);
    {
        QPainter p(&made);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(1000, 0, 4000, 4000), portrait);
    }
    const QString jpeg = dir.filePath(QStringLiteral("photo.jpg"));
    if (!dir.isValid() || !imaging::saveImage(made, jpeg, 95)) {
        std::fprintf(stderr, "bench background: cannot write the photo\n");
        return 1;
    }
    made = QImage();
    auto photo = imaging::loadImage(jpeg);
    const auto detector = face::Detector::load(face::Detector::modelPath());
    const auto marks = detector && photo ? detector->detect(*photo) : std::nullopt;
    if (!marks) {
        std::fprintf(stderr, "bench background: no face model, or no face found\n");
        return 1;
    }
    outline::Face face;
    face.points = marks->points;
    face.headTop = marks->head;

    bool failed = false;
    const double replaceMs =
        bench::medianMs([&] { failed |= !outline::replaceBackground(*photo, face, outline::kWhite).ok(); }, 5);
    const double decodeMs = bench::medianMs([&] { failed |= !imaging::loadImage(jpeg).ok(); }, 7);
    if (failed) {
        std::fprintf(stderr, "bench background: a replace or a decode failed\n");
        return 1;
    }
    bench::report(QStringLiteral("background"), replaceMs, QStringLiteral("decode"), decodeMs);

    photo = imaging::fail(QString());
    const QString facePath = dir.filePath(QStringLiteral("face.txt"));
    if (!writeFace(face, facePath)) {
        std::fprintf(stderr, "bench background_memory: cannot write the face\n");
        return 1;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory"), jpeg, facePath});
    if (!child.waitForFinished(300000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "bench background_memory: the run failed\n");
        return 1;
    }
    return 0;
}
