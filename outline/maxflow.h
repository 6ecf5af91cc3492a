#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pictra::outline::detail {

// Max-flow and minimum cut between a source and a sink on a grid of width x height nodes,
// each joined to its eight neighbours (Boykov, Kolmogorov: "An experimental comparison
// of min-cut / max-flow algorithms", 2004: two search trees grown from the terminals,
// augmenting paths where they meet, orphans adopted or freed).
//
// The graph, its flow and its trees are kept between solves, so a graph whose terminal
// capacities change a little is solved again from where the last solve ended (Kohli,
// Torr: "Dynamic graph cuts", 2005). A node's two terminal capacities are held as one
// residual, source minus sink: adding the same amount to both changes no cut, so a new
// pair only moves that residual by the change of their difference and it never needs to
// turn negative on one side. The edges' capacities stay as they were set.
//
// Layout: a node is numbered y * width + x; its neighbour in direction d (kLeft ...) is
// found by an offset, over a border of nodes that have no edges, so no neighbour index is
// stored. A node's eight residuals and the fields the search reads of it share one
// 64-byte cache line: the search walks from node to node, and a step costs one line (with
// neighbour indices and the fields in arrays of their own it cost two to five, and the
// rounds' cuts took about a quarter longer on the bench photo, machine loaded).
class MaxFlow
{
public:
    // Directions, opposite ones four apart.
    enum Direction { kLeft, kUpLeft, kUp, kUpRight, kRight, kDownRight, kDown, kDownLeft, kDirections };

    MaxFlow(int width, int height);

    int width() const { return m_width; }
    int height() const { return m_height; }

    // The edge from node towards its neighbour in direction d, with its capacities each
    // way. Only before the first solve; the neighbour must lie in the grid.
    void setEdge(int node, Direction d, float there, float back);

    // A node's capacities from the source and to the sink (both >= 0); may be called
    // again after a solve, and the next solve starts from the flow found.
    void setTerminals(int node, float source, float sink);

    // The maximum flow under the capacities last set, which is the minimum cut's cost.
    double solve();

    // Whether the node is on the source's side of the minimum cut: of all minimum cuts,
    // the one whose source side is smallest (the nodes the source still reaches).
    bool inSource(int node) const { return m_node[inner(node)].tree == kSourceTree; }

private:
    static constexpr uint8_t kFree = 0, kSourceTree = 1, kSinkTree = 2;
    // Node::parent: the direction of the parent, or one of these.
    static constexpr int8_t kTerminal = 8, kOrphan = 9, kNoParent = -1;

    struct alignas(64) Node
    {
        float cap[kDirections]{}; // residual capacity towards each neighbour
        float residual = 0; // to the source when > 0, to the sink when < 0
        int stamp = 0, dist = 0; // when and how far from its terminal it was last seen
        uint8_t tree = kFree;
        int8_t parent = kNoParent;
        uint8_t active = 0, changed = 0;
    };

    static int opposite(int d) { return (d + 4) & 7; }
    std::size_t inner(int node) const { return std::size_t((node / m_width + 1) * m_stride + node % m_width + 1); }
    int next(int i, int d) const { return i + m_offset[d]; }
    Node &node(int i) { return m_node[std::size_t(i)]; }
    void activate(int i);
    void makeOrphan(int i);
    void start();
    void takeChanges();
    bool grow(int i, int *from, int *d);
    void augment(int from, int d);
    void adopt();
    void adoptOne(int i);

    int m_width, m_height, m_stride;
    int m_offset[kDirections];
    std::vector<Node> m_node; // (width + 2) x (height + 2), the border unused
    std::vector<float> m_source, m_sink; // per inner node: the capacities last set
    std::vector<int> m_queue, m_orphans, m_changes;
    std::size_t m_queueHead = 0, m_orphanHead = 0;
    int m_time = 0;
    bool m_solved = false;
    // The cut's cost is the flow pushed plus what the terminal residuals leave out: at
    // first each node's smaller capacity, then each change's share that moves no residual.
    double m_pushed = 0, m_constant = 0;
};

} // namespace pictra::outline::detail
