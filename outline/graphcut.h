#pragma once

#include "outline/maxflow.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace pictra::outline::detail {

// Colour-model graph cut (Rother, Kolmogorov, Blake: GrabCut) on a CV_8UC3 picture with
// labels in OpenCV's GC_BGD, GC_FGD, GC_PR_BGD, GC_PR_FGD: the same models, terms and
// weights as OpenCV's cv::grabCut, with the per-pixel work (component choice, model sums,
// data and smoothness terms) on the worker threads, and the max-flow (our own, MaxFlow)
// on strips of the picture side by side, each strip's graph kept from round to round.
// Sums are taken row by row and added in row order, so the result does not depend on
// how many workers there are.
class GraphCut
{
public:
    // labels: CV_8UC1 of image's size, changed in place by round(); both are kept by
    // reference and must outlive the cut.
    GraphCut(const cv::Mat &image, cv::Mat &labels);

    // Learns the colour models from the labels (k-means on each side from the thread's
    // random state, as OpenCV does). False when one side has no pixel.
    bool init();

    // One round: each pixel's model component chosen, the models learned again, the cut
    // made and the probable labels set from it. Returns how many labels the cut changed.
    int round();

private:
    struct Gmm
    {
        static constexpr int kComponents = 5;
        double weight[kComponents]{};
        double mean[kComponents][3]{};
        double inverse[kComponents][3][3]{};
        double logNorm[kComponents]{}; // log(1 / sqrt(det))
        double logWeight[kComponents]{};
    };
    // Per row: for each side and component, the count, the colour sums and the products.
    struct Sums
    {
        double n = 0, s[3]{}, p[3][3]{};
    };

    // One band of rows cut on its own, its graph kept from round to round: only the
    // terminal capacities change (the data terms, and the labels of neighbours held
    // outside it). A node for each pixel of the area; sure pixels' nodes have no edges.
    struct Part
    {
        cv::Rect area, keep; // keep: the rows whose labels it sets (all when empty)
        bool drop = false; // neighbours outside area left out, else held by their labels
        std::vector<float> heldSource, heldSink; // per node: from sure neighbours
        // Per node, from held[node] to held[node + 1]: open neighbours outside area.
        std::vector<int> held, heldPixel;
        std::vector<float> heldWeight;
        std::unique_ptr<MaxFlow> flow;
    };

    void learn(const cv::Mat &components);
    void terms();
    void weights();
    void plan();
    void build(Part &part);
    void cut(Part &part);

    const cv::Mat &m_image;
    cv::Mat &m_labels;
    Gmm m_gmm[2]; // background, person
    cv::Mat m_components; // CV_8UC2: the best component for each side under m_gmm
    cv::Mat m_source, m_sink; // CV_64F data terms
    cv::Mat m_weights; // CV_64FC4: left, up-left, up, up-right
    cv::Mat m_open; // CV_8UC1: the probable pixels, the same in every round
    std::vector<Part> m_strips, m_seams;
};

} // namespace pictra::outline::detail
