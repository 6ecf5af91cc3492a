#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pictra::outline::detail {

// Max-flow and minimum cut between a source and a sink on a graph whose nodes have at
// most kSlots edges each (Boykov, Kolmogorov: "An experimental comparison of min-cut /
// max-flow algorithms", 2004: two search trees grown from the terminals, augmenting
// paths where they meet, orphans adopted or freed).
//
// The graph, its flow and its trees are kept between solves, so a graph whose terminal
// capacities change a little is solved again from where the last solve ended (Kohli,
// Torr: "Dynamic graph cuts", 2005). A node's two terminal capacities are held as one
// residual, source minus sink: adding the same amount to both changes no cut, so a new
// pair only moves that residual by the change of their difference and it never needs to
// turn negative on one side. The edges' capacities stay as they were set.
//
// Layout: structure of arrays; slot s of node a leads to a neighbour b whose slot
// (s + 4) % 8 leads back to a (on a grid: the eight directions, opposite ones four apart).
class MaxFlow
{
public:
    static constexpr int kSlots = 8;

    explicit MaxFlow(int nodes = 0);

    int nodes() const { return int(m_residual.size()); }

    // An edge from a through its slot to b, through b's opposite slot back, with its
    // capacities each way. Only before the first solve; both slots must be free.
    void setEdge(int a, int slot, int b, float ab, float ba);

    // A node's capacities from the source and to the sink (both >= 0); may be called
    // again after a solve, and the next solve starts from the flow found.
    void setTerminals(int node, float source, float sink);

    // The maximum flow under the capacities last set, which is the minimum cut's cost.
    double solve();

    // Whether the node is on the source's side of the minimum cut: of all minimum cuts,
    // the one whose source side is smallest (the nodes the source still reaches).
    bool inSource(int node) const { return m_tree[size_t(node)] == kSourceTree; }

private:
    enum : uint8_t { kFree = 0, kSourceTree = 1, kSinkTree = 2 };
    // m_parent: the slot towards the parent, or one of these.
    static constexpr int8_t kTerminal = 8, kOrphan = 9, kNoParent = -1;

    static int opposite(int slot) { return (slot + 4) & 7; }
    std::size_t at(int node, int slot) const { return std::size_t(node) * kSlots + std::size_t(slot); }
    void activate(int node);
    void makeOrphan(int node);
    void start();
    void takeChanges();
    bool grow(int node, int *from, int *slot);
    void augment(int from, int slot);
    void adopt();
    void adoptOne(int node);

    std::vector<int> m_next; // per slot: the neighbour, or -1
    std::vector<float> m_cap; // per slot: the residual capacity towards the neighbour
    std::vector<float> m_residual; // per node: to the source when > 0, to the sink when < 0
    std::vector<float> m_source, m_sink; // per node: the capacities last set
    std::vector<uint8_t> m_tree;
    std::vector<int8_t> m_parent;
    std::vector<uint8_t> m_active, m_changed;
    std::vector<int> m_stamp, m_dist; // when and how far from its terminal a node was last seen
    std::vector<int> m_queue, m_orphans, m_changes;
    std::size_t m_queueHead = 0, m_orphanHead = 0;
    int m_time = 0;
    bool m_solved = false;
    // The cut's cost is the flow pushed plus what the terminal residuals leave out: at
    // first each node's smaller capacity, then each change's share that moves no residual.
    double m_pushed = 0, m_constant = 0;
};

} // namespace pictra::outline::detail
