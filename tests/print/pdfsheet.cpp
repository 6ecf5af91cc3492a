/*
 * Runs the poppler command-line tools on a PDF and turns their output into page facts, image lists
 * and pixels, then compares a page raster with the copies expected on it. Each function that calls
 * a tool goes through one process runner and reports failure through the caller's error string,
 * which has to be tested before the result is used. The sheet comparison needs no PDF: it takes a
 * raster, rectangles in tenths of a millimetre and a scale in pixels per tenth. It first scans one
 * row and one column through each copy for frame lines and samples the photo's colour, then sweeps
 * the whole raster for stray ink. It stops at the first difference and returns it as text.
 */
#include "pdfsheet.h"

#include <QDir>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

namespace pictra::test {

namespace {

// Applied to the start and to the finish separately, so one call can wait for up to twice this
// long.
constexpr int kToolTimeoutMs = 120000;

// Runs one tool to its end and returns its standard output. Success is told by an empty error, not
// by the output: pdftoppm, for one, writes its result to a file and may print nothing. error must
// not be null.
QByteArray run(const QString &program, const QStringList &args, QString *error)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(kToolTimeoutMs)) {
        *error = program + QStringLiteral(" did not start (poppler-utils missing?)");
        return {};
    }
    if (!p.waitForFinished(kToolTimeoutMs)) {
        p.kill();
        // Waits for the killed process to end, so that p is not destroyed while its process still
        // runs.
        p.waitForFinished();
        *error = program + QStringLiteral(" did not finish");
        return {};
    }
    // The exit code means something only after a normal exit, so a crash has to be tested for as
    // well.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return {};
    }
    // Callers take a non-empty error as failure; a message left from an earlier call would make
    // this success look like one.
    error->clear();
    return p.readAllStandardOutput();
}

// Tests the brightest channel, so a strong colour is not dark: (99, 99, 99) is, (100, 0, 0) is
// not. A photo colour that counts as dark cannot be used on a sheet, because its area would read
// as one overwide frame line.
bool isDark(QRgb c)
{
    return std::max({qRed(c), qGreen(c), qBlue(c)}) < 100;
}

// Tests the weakest channel, so a tint fails too: (255, 255, 235) is not blank. A light grey such
// as 200 is neither dark nor blank; the line scans pass over it, and only the final sweep of
// sheetProblem catches it.
bool isBlank(QRgb c)
{
    return std::min({qRed(c), qGreen(c), qBlue(c)}) > 235;
}

bool near(QRgb a, QRgb b)
{
    constexpr int kTolerance = 30;
    return std::abs(qRed(a) - qRed(b)) <= kTolerance && std::abs(qGreen(a) - qGreen(b)) <= kTolerance
           && std::abs(qBlue(a) - qBlue(b)) <= kTolerance;
}

QString colourText(QRgb c)
{
    // The mask drops the alpha byte, which would otherwise add two digits: 0xff0a0b0c becomes
    // #0a0b0c.
    return QStringLiteral("#%1").arg(c & 0xffffff, 6, 16, QLatin1Char('0'));
}

QString rectText(const imaging::PageRect &r)
{
    return QStringLiteral("(%1, %2, %3, %4)").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
}

// A stretch of neighbouring dark pixels, as indices into the scanned line.
struct Run
{
    int from;
    int to; // inclusive
};

// Runs of dark pixels along a line of pixels.
QList<Run> darkRuns(const QList<QRgb> &line)
{
    QList<Run> runs;
    for (int i = 0; i < line.size(); ++i) {
        if (!isDark(line[i]))
            continue;
        // Extends the last run only if it ended at the pixel just before: dark pixels 4, 5 and 9
        // give the runs 4..5 and 9..9.
        if (!runs.isEmpty() && runs.last().to == i - 1)
            runs.last().to = i;
        else
            runs.append({i, i});
    }
    return runs;
}

// Matches the frame lines on a line of pixels with the edges expected there (tenths; s
// pixels a tenth).
QString matchEdges(const QList<QRgb> &line, QList<int> edges, const QString &where, double s)
{
    std::sort(edges.begin(), edges.end());
    // Copies that share an edge each contribute it, though only one line is seen there: 100..400
    // beside 400..700 leaves 100, 400, 700. unique drops neighbours only, hence the sort first.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const QList<Run> runs = darkRuns(line);
    // A frame line is 0.1 mm wide, centred on its edge e; it must lie within e - 1 .. e + 1
    // tenths (at one pixel a tenth: in pixel e - 1 or e, pixel p spanning p..p+1 tenths).
    const auto matches = [s](const Run &run, int edge) {
        // For edge 100, scale 1 allows pixels 99..100 and scale 300 / 254 allows 116..119. The
        // 1e-9 keeps a product that should be whole from being rounded to the wrong side.
        return run.from >= int(std::floor((edge - 1) * s + 1e-9))
               && run.to <= int(std::ceil((edge + 1) * s - 1e-9)) - 1;
    };
    // A line may straddle one pixel more than its own width: 2 pixels at scale 1, 3 at 300 / 254.
    const int widest = int(std::ceil(s - 1e-9)) + 1;
    for (const Run &run : runs) {
        if (run.to - run.from + 1 > widest)
            return QStringLiteral("%1: dark run %2..%3 is wider than a frame line")
                .arg(where)
                .arg(run.from)
                .arg(run.to);
        if (std::none_of(edges.begin(), edges.end(), [&](int e) { return matches(run, e); }))
            return QStringLiteral("%1: dark run %2..%3 where no frame is expected")
                .arg(where)
                .arg(run.from)
                .arg(run.to);
    }
    // The loop above finds lines that should not be there; this one finds expected edges that have
    // no line.
    for (int e : edges) {
        if (std::none_of(runs.begin(), runs.end(), [&](const Run &run) { return matches(run, e); }))
            return QStringLiteral("%1: no frame line at %2").arg(where).arg(e);
    }
    return QString();
}

} // namespace

PdfInfo pdfInfo(const QString &pdf, QString *error)
{
    PdfInfo info;
    // The UTF-8 output encoding has to match fromUtf8, or a Japanese title would come out garbled.
    const QString out = QString::fromUtf8(
        run(QStringLiteral("pdfinfo"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"), pdf}, error));
    if (!error->isEmpty())
        return info;
    static const QRegularExpression size(QStringLiteral("^Page size:\\s+([0-9.]+) x ([0-9.]+) pts"),
                                         QRegularExpression::MultilineOption);
    static const QRegularExpression pages(QStringLiteral("^Pages:\\s+(\\d+)"), QRegularExpression::MultilineOption);
    // Only spaces and tabs are skipped after the colon. With \s an empty title would run over the
    // line end and capture the next line instead.
    static const QRegularExpression title(QStringLiteral("^Title:[ \\t]*(.*)$"), QRegularExpression::MultilineOption);
    const auto s = size.match(out);
    const auto p = pages.match(out);
    // Size and page count are required, while a missing title just leaves info.title empty.
    if (!s.hasMatch() || !p.hasMatch()) {
        *error = QStringLiteral("pdfinfo gave no page size: ") + out;
        return info;
    }
    info.widthPt = s.captured(1).toDouble();
    info.heightPt = s.captured(2).toDouble();
    info.pages = p.captured(1).toInt();
    const auto t = title.match(out);
    if (t.hasMatch())
        info.title = t.captured(1).trimmed();
    return info;
}

QImage rasterise(const QString &pdf, QString *error)
{
    return rasterise(pdf, 254, error);
}

QImage rasterise(const QString &pdf, double dpi, QString *error)
{
    // The directory and the PNG in it are deleted on return, so the page is loaded into memory
    // before that.
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("page"));
    // Without anti-aliasing, edges do not fade into greys that are neither dark nor blank.
    // -singlefile keeps the page number out of the file name, which is why base + ".png" finds the
    // page.
    run(QStringLiteral("pdftoppm"),
        {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-aa"), QStringLiteral("no"),
         QStringLiteral("-aaVector"), QStringLiteral("no"), QStringLiteral("-f"), QStringLiteral("1"),
         QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-singlefile"), QStringLiteral("-png"), pdf, base},
        error);
    if (!error->isEmpty())
        return {};
    QImage page(base + QStringLiteral(".png"));
    if (page.isNull())
        *error = QStringLiteral("pdftoppm wrote no page");
    // sheetProblem reads scan lines as QRgb and so needs 32-bit pixels. A null page stays null
    // here.
    return page.convertToFormat(QImage::Format_RGB32);
}

QList<PdfImage> pdfImages(const QString &pdf, QString *error)
{
    QList<PdfImage> images;
    const QString out = QString::fromUtf8(run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), pdf}, error));
    if (!error->isEmpty())
        return images;
    // page num type width height color comp bpc enc interp object ID ...
    const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    // The first two lines are the column headings and the rule beneath them.
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const QStringList f = lines[i].simplified().split(u' ');
        // Other row types, such as soft masks, are not counted as images.
        if (f.size() < 12 || f[2] != QLatin1String("image"))
            continue;
        images.append({f[3].toInt(), f[4].toInt(), f[10].toInt()});
    }
    return images;
}

// Shows whether repeated drawings share their data: rows with objects 7, 7 and 9 give 2.
int distinctObjects(const QList<PdfImage> &images)
{
    QSet<int> objects;
    for (const PdfImage &i : images)
        objects.insert(i.object);
    return int(objects.size());
}

QList<QImage> extractImages(const QString &pdf, QString *error)
{
    QList<QImage> images;
    QTemporaryDir dir;
    run(QStringLiteral("pdfimages"), {QStringLiteral("-png"), pdf, dir.filePath(QStringLiteral("img"))}, error);
    if (!error->isEmpty())
        return images;
    // The numbers in the file names are padded with zeros, so sorting by name keeps the order in
    // which pdfimages wrote them.
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("img-*.png")}, QDir::Files, QDir::Name);
    for (const QString &f : files)
        images.append(QImage(dir.filePath(f)).convertToFormat(QImage::Format_RGB32));
    return images;
}

QString sheetProblem(const QImage &sheetRaster, const QList<ExpectedCopy> &copies, double s, const QList<QRect> &marks)
{
    // Marks are taken for paper in the scans across the page.
    QImage raster = sheetRaster;
    // Painting detaches the local copy, so the caller's image keeps its marks. A mark must not
    // overlap a copy, or part of that copy would be painted white and reported.
    if (!marks.isEmpty()) {
        QPainter p(&raster);
        for (const QRect &m : marks) {
            const QRectF area(m.left() * s - 1 - (s > 1), m.top() * s - 1 - (s > 1),
                              (m.width() + 1) * s + 2 + 2 * (s > 1), (m.height() + 1) * s + 2 + 2 * (s > 1));
            p.fillRect(area, Qt::white);
        }
    }
    // Tenths to pixels: the pixel holding the point t tenths, and pixel bounds.
    const auto at = [s](double t) { return int(std::floor(t * s + 1e-9)); };
    const int slack = s > 1 ? 1 : 0; // JPEG blur beside a frame line
    if (raster.isNull())
        return QStringLiteral("no page");
    const int w = raster.width();
    const int h = raster.height();
    // Points off the page read as white paper, so a sample beyond the border needs no check of its
    // own.
    const auto pixel = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < w && y < h ? raster.pixel(x, y) : qRgb(255, 255, 255);
    };

    for (const ExpectedCopy &copy : copies) {
        const imaging::PageRect &r = copy.rect;
        const QString name = rectText(r);
        // An edge exactly on the border is accepted: with a raster 2100 pixels wide at scale 1,
        // right = 2100 passes and 2101 does not.
        if (at(r.right) > w || at(r.bottom) > h)
            return name + QStringLiteral(" lies outside the page");
        const int cy = (r.top + r.bottom) / 2;
        const int cx = (r.left + r.right) / 2;
        // The scan lines keep clear of every frame line running along them.
        const auto clearOf = [&](int centre, int from, int to, auto edgesOf) {
            // Tries the centre, then 3, 6, 9 tenths to either side. With the centre at 500 and
            // another copy's edge at 501, 500 and 503 are too close and 497 is taken. A scan
            // running along a frame line would see one long dark run and fail.
            for (int step = 0; centre + step < to - 2 || centre - step > from + 2; step += 3) {
                for (int v : {centre + step, centre - step}) {
                    if (v <= from + 2 || v >= to - 2)
                        continue;
                    const bool clear = std::none_of(copies.begin(), copies.end(), [&](const ExpectedCopy &o) {
                        const auto [a, b] = edgesOf(o.rect);
                        return std::abs(a - v) <= 2 || std::abs(b - v) <= 2;
                    });
                    if (clear)
                        return v;
                }
            }
            // No clear position exists within the copy, so the scan goes through the middle after
            // all.
            return centre;
        };
        const int scanY = clearOf(cy, r.top, r.bottom, [](const imaging::PageRect &o) {
            return std::pair{o.top, o.bottom};
        });
        const int scanX = clearOf(cx, r.left, r.right, [](const imaging::PageRect &o) {
            return std::pair{o.left, o.right};
        });

        // Frame lines across the page through the middle of this copy.
        QList<QRgb> row;
        QList<int> vertical;
        for (int x = 0; x < w; ++x)
            row.append(pixel(x, at(scanY + 0.5)));
        QList<QRgb> column;
        QList<int> horizontal;
        for (int y = 0; y < h; ++y)
            column.append(pixel(at(scanX + 0.5), y));
        // The scans cross the whole page, so the edges of the other copies they pass through are
        // expected as well.
        for (const ExpectedCopy &other : copies) {
            const imaging::PageRect &o = other.rect;
            if (o.top < scanY && scanY < o.bottom)
                vertical << o.left << o.right;
            if (o.left < scanX && scanX < o.right)
                horizontal << o.top << o.bottom;
        }
        QString problem = matchEdges(row, vertical, QStringLiteral("row through ") + name, s);
        if (problem.isEmpty())
            problem = matchEdges(column, horizontal, QStringLiteral("column through ") + name, s);
        if (!problem.isEmpty())
            return problem;

        // The photo fills the copy: its colour in the pixels next to the frame lines and in
        // the middle.
        const int px = at(cx + 0.5), py = at(cy + 0.5);
        // The first pixel clear of the frame line's range: for left = 100 that is 101 at scale 1
        // and 120 at 300 / 254. The right and bottom limits mirror this, so right = 400 gives 398
        // at scale 1.
        const int innerLeft = at(r.left + 0.5) + (s > 1 ? 2 : 1);
        const int innerTop = at(r.top + 0.5) + (s > 1 ? 2 : 1);
        const int innerRight = int(std::ceil((r.right - 0.5) * s - 1e-9)) - 2 - slack;
        const int innerBottom = int(std::ceil((r.bottom - 0.5) * s - 1e-9)) - 2 - slack;
        const QPoint inside[] = {{px, py}, {innerLeft, py}, {innerRight, py}, {px, innerTop}, {px, innerBottom}};
        for (const QPoint &p : inside) {
            if (!near(pixel(p.x(), p.y()), copy.colour))
                return QStringLiteral("%1: %2 at (%3, %4) instead of the photo's %5")
                    .arg(name, colourText(pixel(p.x(), p.y())))
                    .arg(p.x())
                    .arg(p.y())
                    .arg(colourText(copy.colour));
        }
    }

    // Blank paper everywhere else.
    QImage covered(w, h, QImage::Format_Grayscale8);
    // 0 marks a pixel that must be blank, 1 a pixel where anything may stand.
    covered.fill(0);
    for (const ExpectedCopy &copy : copies) {
        const imaging::PageRect &r = copy.rect;
        // The copy with its frame: pixels left - 1 .. right, top - 1 .. bottom at one pixel
        // a tenth.
        const int x0 = at(r.left - 0.5) - slack, x1 = int(std::ceil((r.right + 0.5) * s - 1e-9)) - 1 + slack;
        // With slack, top = 100 and bottom = 400 at scale 300 / 254 cover rows 116..474.
        const int y0 = at(r.top - 0.5) - slack, y1 = int(std::ceil((r.bottom + 0.5) * s - 1e-9)) - 1 + slack;
        // The frame of a copy at the page border reaches past it, to row -1 for top = 0 at scale
        // 1, so the range is clamped before scanLine is called.
        for (int y = std::max(0, y0); y <= std::min(h - 1, y1); ++y) {
            uchar *line = covered.scanLine(y);
            for (int x = std::max(0, x0); x <= std::min(w - 1, x1); ++x)
                line[x] = 1;
        }
    }
    for (const QRect &m : marks) {
        // QRect::right() is the last tenth inside the mark, hence the + 1: left 100 and width 10
        // cover pixels 99..110 at scale 1.
        const int x0 = at(m.left()) - 1 - slack, x1 = at(m.right() + 1) + slack;
        const int y0 = at(m.top()) - 1 - slack, y1 = at(m.bottom() + 1) + slack;
        for (int y = std::max(0, y0); y <= std::min(h - 1, y1); ++y) {
            uchar *line = covered.scanLine(y);
            for (int x = std::max(0, x0); x <= std::min(w - 1, x1); ++x)
                line[x] = 1;
        }
    }
    // Sweeps row by row from the top, so the difference reported is the topmost one, and the
    // leftmost in its row.
    for (int y = 0; y < h; ++y) {
        const uchar *line = covered.constScanLine(y);
        const auto *pixels = reinterpret_cast<const QRgb *>(raster.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            if (!line[x] && !isBlank(pixels[x]))
                return QStringLiteral("%1 at (%2, %3) outside every copy").arg(colourText(pixels[x])).arg(x).arg(y);
        }
    }
    return QString();
}

QImage flatPhoto(QRgb colour, int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // This overload of fill takes a raw pixel value, which equals the colour in a 32-bit format
    // but would be a table index in an indexed one.
    image.fill(colour);
    return image;
}

} // namespace pictra::test
