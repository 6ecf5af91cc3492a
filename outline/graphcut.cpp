#include "outline/graphcut.h"

#include "imaging/parallel.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace pictra::outline::detail {

namespace {

// The smoothness weight between neighbours and the weight that holds a sure label, as
// in the original method: gamma 50, sure labels 9 gamma.
constexpr double kGamma = 50;
constexpr double kSure = 9 * kGamma;
// Added to a model component's variances when its covariance is singular (a flat patch).
constexpr double kSingularFix = 0.01;
// The models' first clusters are found on every kSampleStep-th pixel: k-means over the
// whole work copy took a fifth of the cut's time, and a quarter of its pixels gave the
// drawn test person's outline as well.
constexpr int kSampleStep = 4;
// k-means iterations for those clusters, as OpenCV's GrabCut takes: 5 lost the sample
// portrait's suit to the background and the drawn test person's hair, and saved a
// millisecond or two.
constexpr int kMeansIterations = 10;
// The cut is made on up to kStrips strips of rows one above the other, each on its own
// worker (the max-flow is the one part that does not split), none lower than kMinStrip
// and only on pictures of kSplitFrom pixels or more. Each strip is cut with kOverlap rows
// of its neighbours above and below for context, its own rows kept; then the pixels
// within kSeam of each boundary between strips are cut again with the strips' labels
// around them held. The count does not depend on the workers, so neither does the
// outline. On the 24 MP bench photo the four rounds' cuts took 350 ms whole, 155 ms on 4
// strips of columns (the person's middle strips doing most of it) and 85 to 140 ms on 6
// or 8 strips of rows, as the overlap grows from none to 32 rows. Without the overlap a
// small dark head on a dark background lost its hair's top, and 4 or 8 strips lost the
// drawn test person's hair; with it, 8 strips of 64 rows (and 7 of 56) still cut into
// the sample portrait's helmet, which 4 or 6 kept as the whole cut does.
// Each strip's and seam's graph is built once and kept (MaxFlow: its flow and search
// trees too): between rounds only the data terms and the held labels change, so a round
// after the first starts from the last one's flow. On the bench photo the rounds' cuts
// went from 39 / 29 / 21 / 23 ms, each graph new, to 30 / 14 / 8 / 6 (machine loaded).
constexpr int kStrips = 6;
constexpr int kMinStrip = 64;
constexpr qint64 kSplitFrom = 100000;
constexpr int kOverlap = 32;
constexpr int kSeam = 8;

bool isPerson(uchar label)
{
    return label & 1; // GC_FGD and GC_PR_FGD
}

bool isProbable(uchar label)
{
    return label == cv::GC_PR_BGD || label == cv::GC_PR_FGD;
}

// Rows in bands over the workers; a row's work is a few hundred pixels, so bands are
// taken whatever the size.
void overRows(int rows, int cols, const std::function<void(int begin, int end)> &fn)
{
    imaging::forRowBands(rows, cols, fn, 4096);
}

} // namespace

GraphCut::GraphCut(const cv::Mat &image, cv::Mat &labels)
    : m_image(image)
    , m_labels(labels)
{
    CV_Assert(image.type() == CV_8UC3 && labels.type() == CV_8UC1 && image.size() == labels.size()
              && labels.isContinuous());
}

void GraphCut::learn(const cv::Mat &components)
{
    constexpr int K = Gmm::kComponents;
    const int rows = m_image.rows, cols = m_image.cols;
    std::vector<Sums> rowSums(size_t(rows) * 2 * K);
    overRows(rows, cols, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            Sums *sums = rowSums.data() + size_t(y) * 2 * K;
            const cv::Vec3b *in = m_image.ptr<cv::Vec3b>(y);
            const uchar *label = m_labels.ptr<uchar>(y);
            const uchar *comp = components.ptr<uchar>(y);
            for (int x = 0; x < cols; ++x) {
                const int side = isPerson(label[x]) ? 1 : 0;
                const int k = comp[components.channels() * x + (components.channels() == 2 ? side : 0)];
                if (k >= K)
                    continue; // not sampled
                Sums &s = sums[side * K + k];
                const double c[3] = {double(in[x][0]), double(in[x][1]), double(in[x][2])};
                s.n += 1;
                for (int i = 0; i < 3; ++i) {
                    s.s[i] += c[i];
                    for (int j = 0; j < 3; ++j)
                        s.p[i][j] += c[i] * c[j];
                }
            }
        }
    });
    for (int side = 0; side < 2; ++side) {
        Sums total[K];
        double count = 0;
        for (int y = 0; y < rows; ++y) {
            for (int k = 0; k < K; ++k) {
                const Sums &s = rowSums[(size_t(y) * 2 + side) * K + k];
                total[k].n += s.n;
                for (int i = 0; i < 3; ++i) {
                    total[k].s[i] += s.s[i];
                    for (int j = 0; j < 3; ++j)
                        total[k].p[i][j] += s.p[i][j];
                }
            }
        }
        for (int k = 0; k < K; ++k)
            count += total[k].n;
        Gmm &g = m_gmm[side];
        for (int k = 0; k < K; ++k) {
            const Sums &s = total[k];
            g.weight[k] = 0;
            if (s.n == 0)
                continue;
            g.weight[k] = s.n / count;
            double m[3], c[3][3];
            for (int i = 0; i < 3; ++i)
                m[i] = s.s[i] / s.n;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    c[i][j] = s.p[i][j] / s.n - m[i] * m[j];
            const auto det = [&] {
                return c[0][0] * (c[1][1] * c[2][2] - c[1][2] * c[2][1])
                       - c[0][1] * (c[1][0] * c[2][2] - c[1][2] * c[2][0])
                       + c[0][2] * (c[1][0] * c[2][1] - c[1][1] * c[2][0]);
            };
            double d = det();
            if (d <= 1e-6) {
                for (int i = 0; i < 3; ++i)
                    c[i][i] += kSingularFix;
                d = det();
            }
            if (!(d > std::numeric_limits<double>::epsilon())) {
                g.weight[k] = 0; // a single colour: no model to speak of
                continue;
            }
            for (int i = 0; i < 3; ++i)
                g.mean[k][i] = m[i];
            g.inverse[k][0][0] = (c[1][1] * c[2][2] - c[1][2] * c[2][1]) / d;
            g.inverse[k][1][0] = -(c[1][0] * c[2][2] - c[1][2] * c[2][0]) / d;
            g.inverse[k][2][0] = (c[1][0] * c[2][1] - c[1][1] * c[2][0]) / d;
            g.inverse[k][0][1] = -(c[0][1] * c[2][2] - c[0][2] * c[2][1]) / d;
            g.inverse[k][1][1] = (c[0][0] * c[2][2] - c[0][2] * c[2][0]) / d;
            g.inverse[k][2][1] = -(c[0][0] * c[2][1] - c[0][1] * c[2][0]) / d;
            g.inverse[k][0][2] = (c[0][1] * c[1][2] - c[0][2] * c[1][1]) / d;
            g.inverse[k][1][2] = -(c[0][0] * c[1][2] - c[1][0] * c[0][2]) / d;
            g.inverse[k][2][2] = (c[0][0] * c[1][1] - c[0][1] * c[1][0]) / d;
            g.logNorm[k] = std::log(1 / std::sqrt(d));
            g.logWeight[k] = std::log(g.weight[k]);
        }
    }
}

bool GraphCut::init()
{
    const int rows = m_image.rows, cols = m_image.cols;
    std::vector<cv::Vec3f> samples[2];
    for (int y = 0; y < rows; ++y) {
        const cv::Vec3b *in = m_image.ptr<cv::Vec3b>(y);
        const uchar *label = m_labels.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x)
            if ((qint64(y) * cols + x) % kSampleStep == 0)
                samples[isPerson(label[x]) ? 1 : 0].push_back(cv::Vec3f(in[x]));
    }
    if (samples[0].empty() || samples[1].empty())
        return false;
    weights();
    plan();
    // The cut's graphs are built on the workers while k-means runs, which does not split
    // well. k-means draws from the calling thread's random state wherever it runs, and
    // leaves it as it would have on that thread.
    cv::Mat clusters[2];
    const uint64 state = cv::theRNG().state;
    uint64 after = state;
    std::vector<Part *> parts;
    for (Part &part : m_strips)
        parts.push_back(&part);
    for (Part &part : m_seams)
        parts.push_back(&part);
    const int jobs = 1 + int(parts.size());
    imaging::forRowBands(
        jobs, qint64(1) << 20,
        [&](int begin, int end) {
            for (int job = begin; job < end; ++job) {
                if (job > 0) {
                    build(*parts[size_t(job - 1)]);
                    continue;
                }
                cv::RNG &rng = cv::theRNG();
                const uint64 own = rng.state;
                rng.state = state;
                for (int side = 0; side < 2; ++side) {
                    const cv::Mat data(int(samples[side].size()), 3, CV_32FC1, &samples[side][0][0]);
                    cv::kmeans(data, std::min(Gmm::kComponents, data.rows), clusters[side],
                               cv::TermCriteria(cv::TermCriteria::MAX_ITER, kMeansIterations, 0), 0,
                               cv::KMEANS_PP_CENTERS);
                }
                after = rng.state;
                rng.state = own;
            }
        },
        0, jobs);
    cv::theRNG().state = after;
    // The k-means clusters as the sampled pixels' components, in the pixels' order; the
    // others are left out of the first learning.
    cv::Mat components(rows, cols, CV_8UC1);
    size_t next[2] = {0, 0};
    for (int y = 0; y < rows; ++y) {
        const uchar *label = m_labels.ptr<uchar>(y);
        uchar *comp = components.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x) {
            const int side = isPerson(label[x]) ? 1 : 0;
            comp[x] = (qint64(y) * cols + x) % kSampleStep == 0 ? uchar(clusters[side].at<int>(int(next[side]++)))
                                                                : uchar(255);
        }
    }
    learn(components);
    m_components.release();
    return true;
}

void GraphCut::weights()
{
    const int rows = m_image.rows, cols = m_image.cols;
    // The smoothness weights, fixed for the picture: gamma exp(-beta |dI|^2) towards the
    // left, up-left, up and up-right neighbours (diagonals divided by sqrt 2), beta from
    // the mean squared colour step.
    std::vector<double> rowSteps(size_t(rows), 0);
    overRows(rows, cols, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3b *in = m_image.ptr<cv::Vec3b>(y);
            const cv::Vec3b *up = y > 0 ? m_image.ptr<cv::Vec3b>(y - 1) : nullptr;
            double sum = 0;
            for (int x = 0; x < cols; ++x) {
                const auto step = [&](const cv::Vec3b &o) {
                    const double d0 = double(in[x][0]) - o[0], d1 = double(in[x][1]) - o[1],
                                 d2 = double(in[x][2]) - o[2];
                    return d0 * d0 + d1 * d1 + d2 * d2;
                };
                if (x > 0)
                    sum += step(in[x - 1]);
                if (up) {
                    if (x > 0)
                        sum += step(up[x - 1]);
                    sum += step(up[x]);
                    if (x < cols - 1)
                        sum += step(up[x + 1]);
                }
            }
            rowSteps[size_t(y)] = sum;
        }
    });
    double beta = 0;
    for (const double s : rowSteps)
        beta += s;
    const double pairs = 4.0 * cols * rows - 3.0 * cols - 3.0 * rows + 2;
    beta = beta <= std::numeric_limits<double>::epsilon() ? 0 : 1 / (2 * beta / pairs);
    m_weights.create(rows, cols, CV_64FC4);
    const double diagonal = kGamma / std::sqrt(2.0);
    overRows(rows, cols, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3b *in = m_image.ptr<cv::Vec3b>(y);
            const cv::Vec3b *up = y > 0 ? m_image.ptr<cv::Vec3b>(y - 1) : nullptr;
            cv::Vec4d *w = m_weights.ptr<cv::Vec4d>(y);
            for (int x = 0; x < cols; ++x) {
                const auto weight = [&](const cv::Vec3b &o, double gamma) {
                    const double d0 = double(in[x][0]) - o[0], d1 = double(in[x][1]) - o[1],
                                 d2 = double(in[x][2]) - o[2];
                    return gamma * std::exp(-beta * (d0 * d0 + d1 * d1 + d2 * d2));
                };
                w[x][0] = x > 0 ? weight(in[x - 1], kGamma) : 0;
                w[x][1] = up && x > 0 ? weight(up[x - 1], diagonal) : 0;
                w[x][2] = up ? weight(up[x], kGamma) : 0;
                w[x][3] = up && x < cols - 1 ? weight(up[x + 1], diagonal) : 0;
            }
        }
    });
}

// Each pixel's data terms under the present models (-log of the other side's likelihood
// towards each terminal, as a log-sum so that no far colour gives an infinite one), and
// the best component of each side for the next learning.
void GraphCut::terms()
{
    constexpr int K = Gmm::kComponents;
    const int rows = m_image.rows, cols = m_image.cols;
    m_source.create(rows, cols, CV_64F);
    m_sink.create(rows, cols, CV_64F);
    m_components.create(rows, cols, CV_8UC2);
    overRows(rows, cols, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec3b *in = m_image.ptr<cv::Vec3b>(y);
            const uchar *label = m_labels.ptr<uchar>(y);
            double *source = m_source.ptr<double>(y), *sink = m_sink.ptr<double>(y);
            uchar *comp = m_components.ptr<uchar>(y);
            for (int x = 0; x < cols; ++x) {
                const double c[3] = {double(in[x][0]), double(in[x][1]), double(in[x][2])};
                double minusLog[2] = {kSure, kSure};
                for (int side = 0; side < 2; ++side) {
                    const Gmm &g = m_gmm[side];
                    double log[K];
                    double best = -std::numeric_limits<double>::infinity(), top = best;
                    int bestK = 0;
                    for (int k = 0; k < K; ++k) {
                        log[k] = -std::numeric_limits<double>::infinity();
                        if (g.weight[k] <= 0)
                            continue;
                        const double d[3] = {c[0] - g.mean[k][0], c[1] - g.mean[k][1], c[2] - g.mean[k][2]};
                        double q = 0;
                        for (int i = 0; i < 3; ++i)
                            q += d[i]
                                 * (d[0] * g.inverse[k][0][i] + d[1] * g.inverse[k][1][i] + d[2] * g.inverse[k][2][i]);
                        const double own = g.logNorm[k] - 0.5 * q;
                        if (own > best) {
                            best = own;
                            bestK = k;
                        }
                        log[k] = g.logWeight[k] + own;
                        top = std::max(top, log[k]);
                    }
                    comp[2 * x + side] = uchar(bestK);
                    if (!isProbable(label[x]))
                        continue;
                    double sum = 0;
                    for (int k = 0; k < K; ++k)
                        if (g.weight[k] > 0)
                            sum += std::exp(log[k] - top);
                    minusLog[side] = std::isfinite(top) ? -(top + std::log(sum)) : kSure;
                }
                if (isProbable(label[x])) {
                    source[x] = minusLog[0];
                    sink[x] = minusLog[1];
                } else if (label[x] == cv::GC_BGD) {
                    source[x] = 0;
                    sink[x] = kSure;
                } else {
                    source[x] = kSure;
                    sink[x] = 0;
                }
            }
        }
    });
}

// The graph of the open pixels of the part's area. A sure label's weight (9 gamma)
// exceeds the sum of its eight smoothness weights (about 6.8 gamma), so a sure pixel
// never changes side and its edge to a vertex is that vertex's terminal weight towards
// the sure pixel's side; so is a held neighbour's outside the area, by its label in each
// round. The open set does not change between rounds (only probable labels are set), so
// neither do the vertices, their edges or the sure pixels' share of the terminal weights.
void GraphCut::build(Part &part)
{
    const int rows = m_image.rows, cols = m_image.cols;
    const cv::Rect &area = part.area;
    CV_Assert(area.x == 0 && area.width == cols);
    const size_t count = area.area();
    part.flow = std::make_unique<MaxFlow>(cols, area.height);
    part.heldSource.assign(count, 0.f);
    part.heldSink.assign(count, 0.f);
    part.held.assign(1, 0);
    part.held.reserve(count + 1);
    // Neighbours: left, up-left, up, up-right (the weight stored at this pixel), then
    // right, down-right, down, down-left (stored at the neighbour), in the max-flow's
    // order of directions.
    const int dx[8] = {-1, -1, 0, 1, 1, 1, 0, -1}, dy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    for (int y = 0; y < area.height; ++y) {
        const int py = area.y + y;
        const uchar *open = m_open.ptr<uchar>(py);
        const cv::Vec4d *weights = m_weights.ptr<cv::Vec4d>(py);
        for (int px = 0; px < cols; ++px) {
            const int id = y * cols + px;
            if (!open[px]) {
                part.held.push_back(int(part.heldPixel.size()));
                continue;
            }
            double toSource = 0, toSink = 0;
            for (int n = 0; n < 8; ++n) {
                const int qx = px + dx[n], qy = py + dy[n];
                if (qx < 0 || qy < 0 || qx >= cols || qy >= rows)
                    continue;
                const bool inside = qy >= area.y && qy < area.y + area.height;
                if (!inside && part.drop)
                    continue;
                const double w = n < 4 ? weights[px][n] : m_weights.at<cv::Vec4d>(qy, qx)[n - 4];
                if (m_open.at<uchar>(qy, qx)) {
                    if (!inside) {
                        part.heldPixel.push_back(qy * cols + qx);
                        part.heldWeight.push_back(float(w));
                    } else if (n < 4) {
                        part.flow->setEdge(id, MaxFlow::Direction(n), float(w), float(w));
                    }
                } else if (isPerson(m_labels.at<uchar>(qy, qx))) {
                    toSource += w;
                } else {
                    toSink += w;
                }
            }
            part.heldSource[size_t(id)] = float(toSource);
            part.heldSink[size_t(id)] = float(toSink);
            part.held.push_back(int(part.heldPixel.size()));
        }
    }
}

// The part cut under this round's data terms: its graph solved again from the last
// round's flow, only the terminal weights changed.
void GraphCut::cut(Part &part)
{
    MaxFlow &flow = *part.flow;
    const int cols = m_image.cols;
    const int first = part.area.y * cols, count = part.area.height * cols;
    const double *source = m_source.ptr<double>() + first, *sink = m_sink.ptr<double>() + first;
    const uchar *open = m_open.ptr<uchar>() + first;
    uchar *labels = m_labels.ptr<uchar>();
    for (int id = 0; id < count; ++id) {
        if (!open[id])
            continue;
        const size_t i = size_t(id);
        double toSource = source[id] + part.heldSource[i], toSink = sink[id] + part.heldSink[i];
        for (int k = part.held[i]; k < part.held[i + 1]; ++k)
            (isPerson(labels[part.heldPixel[size_t(k)]]) ? toSource : toSink) += part.heldWeight[size_t(k)];
        flow.setTerminals(id, float(toSource), float(toSink));
    }
    flow.solve();
    const int top = part.keep.empty() ? 0 : (part.keep.y - part.area.y) * cols;
    const int bottom = part.keep.empty() ? count : (part.keep.y + part.keep.height - part.area.y) * cols;
    for (int id = top; id < bottom; ++id)
        if (open[id])
            labels[first + id] = flow.inSource(id) ? cv::GC_PR_FGD : cv::GC_PR_BGD;
}

// The open pixels, and the strips and seams the cut is made on (see kStrips).
void GraphCut::plan()
{
    const int rows = m_image.rows, cols = m_image.cols;
    m_open.create(rows, cols, CV_8UC1); // continuous
    for (int y = 0; y < rows; ++y) {
        const uchar *label = m_labels.ptr<uchar>(y);
        uchar *o = m_open.ptr<uchar>(y);
        for (int x = 0; x < cols; ++x)
            o[x] = isProbable(label[x]);
    }
    const int strips = qint64(rows) * cols < kSplitFrom ? 1 : std::clamp(rows / kMinStrip, 1, kStrips);
    const auto strip = [&](int top, int bottom) { return cv::Rect(0, top, cols, bottom - top); };
    m_strips.resize(size_t(strips));
    if (strips == 1) {
        m_strips[0].area = strip(0, rows);
    } else {
        for (int s = 0; s < strips; ++s) {
            const int top = rows * s / strips, bottom = rows * (s + 1) / strips;
            Part &part = m_strips[size_t(s)];
            part.area = strip(std::max(0, top - kOverlap), std::min(rows, bottom + kOverlap));
            part.keep = strip(top, bottom);
            part.drop = true;
        }
        const int seam = std::min(kSeam, rows / strips / 2 - 1);
        m_seams.resize(size_t(strips - 1));
        for (int s = 1; s < strips; ++s) {
            const int at = rows * s / strips;
            m_seams[size_t(s - 1)].area = strip(at - seam, at + seam);
        }
    }
}

int GraphCut::round()
{
    if (m_components.empty())
        terms(); // the components under the models just learned from the clusters
    learn(m_components);
    terms();

    const cv::Mat before = m_labels.clone();
    if (m_strips.size() == 1) {
        cut(m_strips[0]);
        return cv::countNonZero(before != m_labels);
    }
    imaging::forRowBands(
        int(m_strips.size()), qint64(1) << 20,
        [&](int begin, int end) {
            for (int s = begin; s < end; ++s)
                cut(m_strips[size_t(s)]);
        },
        0, int(m_strips.size()));
    // The seams' bands do not touch, so they are cut side by side too.
    imaging::forRowBands(
        int(m_seams.size()), qint64(1) << 20,
        [&](int begin, int end) {
            for (int s = begin; s < end; ++s)
                cut(m_seams[size_t(s)]);
        },
        0, int(m_seams.size()));
    // The components stored by terms() are for the labels before this cut; the next round
    // picks each pixel's side from the new labels.
    return cv::countNonZero(before != m_labels);
}

} // namespace pictra::outline::detail
