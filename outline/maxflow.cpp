#include "outline/maxflow.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace pictra::outline::detail {

MaxFlow::MaxFlow(int nodes)
    : m_next(size_t(nodes) * kSlots, -1)
    , m_cap(size_t(nodes) * kSlots, 0.f)
    , m_residual(size_t(nodes), 0.f)
    , m_source(size_t(nodes), 0.f)
    , m_sink(size_t(nodes), 0.f)
    , m_tree(size_t(nodes), kFree)
    , m_parent(size_t(nodes), kNoParent)
    , m_active(size_t(nodes), 0)
    , m_changed(size_t(nodes), 0)
    , m_stamp(size_t(nodes), 0)
    , m_dist(size_t(nodes), 0)
{
}

void MaxFlow::setEdge(int a, int slot, int b, float ab, float ba)
{
    assert(!m_solved && a != b && slot >= 0 && slot < kSlots);
    assert(m_next[at(a, slot)] < 0 && m_next[at(b, opposite(slot))] < 0);
    m_next[at(a, slot)] = b;
    m_next[at(b, opposite(slot))] = a;
    m_cap[at(a, slot)] = ab;
    m_cap[at(b, opposite(slot))] = ba;
}

void MaxFlow::setTerminals(int node, float source, float sink)
{
    const size_t i = size_t(node);
    const float before = m_residual[i];
    const float after = before + (source - m_source[i]) - (sink - m_sink[i]);
    // What the change adds to every cut whichever side the node is on (see m_constant).
    m_constant += double(sink - m_sink[i]) - (double(std::max(-after, 0.f)) - double(std::max(-before, 0.f)));
    m_residual[i] = after;
    m_source[i] = source;
    m_sink[i] = sink;
    if (m_solved && !m_changed[i]) {
        m_changed[i] = 1;
        m_changes.push_back(node);
    }
}

void MaxFlow::activate(int node)
{
    if (!m_active[size_t(node)]) {
        m_active[size_t(node)] = 1;
        m_queue.push_back(node);
    }
}

void MaxFlow::makeOrphan(int node)
{
    m_parent[size_t(node)] = kOrphan;
    m_orphans.push_back(node);
}

// Every node with a terminal residual starts a tree as the terminal's child.
void MaxFlow::start()
{
    for (int i = 0; i < nodes(); ++i) {
        const float r = m_residual[size_t(i)];
        if (r == 0)
            continue;
        m_tree[size_t(i)] = r > 0 ? kSourceTree : kSinkTree;
        m_parent[size_t(i)] = kTerminal;
        m_dist[size_t(i)] = 1;
        m_stamp[size_t(i)] = 0;
        activate(i);
    }
}

// Trees brought in line with the residuals changed since the last solve: a node that can
// take flow from a terminal hangs from it, one whose terminal parent is gone is an
// orphan. Every changed node is active, so paths through it are looked for again; the
// others were searched to the end already.
void MaxFlow::takeChanges()
{
    for (const int node : m_changes) {
        const size_t i = size_t(node);
        m_changed[i] = 0;
        const float r = m_residual[i];
        const uint8_t tree = r > 0 ? kSourceTree : r < 0 ? kSinkTree : kFree;
        if (tree == kFree) {
            if (m_parent[i] == kTerminal)
                makeOrphan(node);
        } else {
            // Leaving its tree, as if freed: its children are orphans, and its old tree's
            // nodes that reach it grow again (their way to it stays after a path's flow
            // when the path's bottleneck lies elsewhere).
            if (m_tree[i] != tree && m_tree[i] != kFree)
                for (int s = 0; s < kSlots; ++s) {
                    const int q = m_next[at(node, s)];
                    if (q < 0 || m_tree[size_t(q)] != m_tree[i])
                        continue;
                    if (m_parent[size_t(q)] == opposite(s))
                        makeOrphan(q);
                    activate(q);
                }
            m_tree[i] = tree;
            m_parent[i] = kTerminal;
            m_dist[i] = 1;
            m_stamp[i] = m_time;
        }
        if (m_tree[i] != kFree)
            activate(node);
    }
    m_changes.clear();
}

// Grows node's tree by the free neighbours it reaches; true, with the edge (from, slot)
// from the source's tree to the sink's, where it meets the other tree.
bool MaxFlow::grow(int node, int *from, int *slot)
{
    const size_t p = size_t(node);
    const bool source = m_tree[p] == kSourceTree;
    for (int s = 0; s < kSlots; ++s) {
        const int q = m_next[at(node, s)];
        if (q < 0)
            continue;
        // Residual in the tree's direction: away from the source, towards the sink.
        const float cap = source ? m_cap[at(node, s)] : m_cap[at(q, opposite(s))];
        if (cap <= 0)
            continue;
        const size_t j = size_t(q);
        if (m_tree[j] == kFree) {
            m_tree[j] = m_tree[p];
            m_parent[j] = int8_t(opposite(s));
            m_stamp[j] = m_stamp[p];
            m_dist[j] = m_dist[p] + 1;
            activate(q);
        } else if (m_tree[j] != m_tree[p]) {
            *from = source ? node : q;
            *slot = source ? s : opposite(s);
            return true;
        }
    }
    return false;
}

// Pushes the path's bottleneck from the source through (from, slot) to the sink; the
// nodes whose edge to their parent it saturates become orphans.
void MaxFlow::augment(int from, int slot)
{
    const int to = m_next[at(from, slot)];
    float flow = m_cap[at(from, slot)];
    for (int x = from; m_parent[size_t(x)] != kTerminal;) {
        const int up = m_next[at(x, m_parent[size_t(x)])];
        flow = std::min(flow, m_cap[at(up, opposite(m_parent[size_t(x)]))]);
        x = up;
    }
    for (int x = to; m_parent[size_t(x)] != kTerminal; x = m_next[at(x, m_parent[size_t(x)])])
        flow = std::min(flow, m_cap[at(x, m_parent[size_t(x)])]);
    {
        int x = from;
        while (m_parent[size_t(x)] != kTerminal)
            x = m_next[at(x, m_parent[size_t(x)])];
        flow = std::min(flow, m_residual[size_t(x)]);
        x = to;
        while (m_parent[size_t(x)] != kTerminal)
            x = m_next[at(x, m_parent[size_t(x)])];
        flow = std::min(flow, -m_residual[size_t(x)]);
    }

    m_cap[at(from, slot)] -= flow;
    m_cap[at(to, opposite(slot))] += flow;
    for (int x = from;;) {
        const int8_t s = m_parent[size_t(x)];
        if (s == kTerminal) {
            m_residual[size_t(x)] -= flow;
            if (m_residual[size_t(x)] <= 0)
                makeOrphan(x);
            break;
        }
        const int up = m_next[at(x, s)];
        m_cap[at(x, s)] += flow;
        float &down = m_cap[at(up, opposite(s))];
        down -= flow;
        if (down <= 0)
            makeOrphan(x);
        x = up;
    }
    for (int x = to;;) {
        const int8_t s = m_parent[size_t(x)];
        if (s == kTerminal) {
            m_residual[size_t(x)] += flow;
            if (m_residual[size_t(x)] >= 0)
                makeOrphan(x);
            break;
        }
        const int up = m_next[at(x, s)];
        m_cap[at(up, opposite(s))] += flow;
        float &down = m_cap[at(x, s)];
        down -= flow;
        if (down <= 0)
            makeOrphan(x);
        x = up;
    }
    m_pushed += double(flow);
}

// An orphan takes as parent the neighbour in its tree, joined by a residual edge in the
// tree's direction, whose way up ends at the terminal and is shortest; the ways walked
// are stamped with this pass's time and their lengths so that later walks stop there.
// Without one it leaves the tree: its children are orphaned and the neighbours that
// could reach it are made active to grow into it again.
void MaxFlow::adoptOne(int node)
{
    const size_t p = size_t(node);
    if (m_parent[p] != kOrphan)
        return; // listed twice, or given its terminal as parent since
    const bool source = m_tree[p] == kSourceTree;
    constexpr int kFar = std::numeric_limits<int>::max();
    int best = kFar, bestSlot = -1;
    for (int s = 0; s < kSlots; ++s) {
        const int q = m_next[at(node, s)];
        if (q < 0 || m_tree[size_t(q)] != m_tree[p])
            continue;
        const float cap = source ? m_cap[at(q, opposite(s))] : m_cap[at(node, s)];
        if (cap <= 0)
            continue;
        int d = 0;
        int x = q;
        for (;;) {
            const size_t k = size_t(x);
            if (m_stamp[k] == m_time) {
                d += m_dist[k];
                break;
            }
            const int8_t up = m_parent[k];
            ++d;
            if (up == kTerminal) {
                m_stamp[k] = m_time;
                m_dist[k] = 1;
                break;
            }
            if (up == kOrphan || up == kNoParent) {
                d = kFar;
                break;
            }
            x = m_next[at(x, up)];
        }
        if (d == kFar)
            continue;
        if (d < best) {
            best = d;
            bestSlot = s;
        }
        for (x = q; m_stamp[size_t(x)] != m_time; x = m_next[at(x, m_parent[size_t(x)])]) {
            m_stamp[size_t(x)] = m_time;
            m_dist[size_t(x)] = d--;
        }
    }
    if (bestSlot >= 0) {
        m_parent[p] = int8_t(bestSlot);
        m_stamp[p] = m_time;
        m_dist[p] = best + 1;
        return;
    }
    for (int s = 0; s < kSlots; ++s) {
        const int q = m_next[at(node, s)];
        if (q < 0 || m_tree[size_t(q)] != m_tree[p])
            continue;
        const float cap = source ? m_cap[at(q, opposite(s))] : m_cap[at(node, s)];
        if (cap > 0)
            activate(q);
        if (m_parent[size_t(q)] == opposite(s))
            makeOrphan(q);
    }
    m_tree[p] = kFree;
    m_parent[p] = kNoParent;
}

void MaxFlow::adopt()
{
    ++m_time;
    while (m_orphanHead < m_orphans.size())
        adoptOne(m_orphans[m_orphanHead++]);
    m_orphans.clear();
    m_orphanHead = 0;
}

double MaxFlow::solve()
{
    if (!m_solved)
        start();
    else
        takeChanges();
    m_solved = true;
    adopt();
    while (m_queueHead < m_queue.size()) {
        const int node = m_queue[m_queueHead];
        int from = -1, slot = -1;
        if (m_tree[size_t(node)] != kFree && grow(node, &from, &slot)) {
            augment(from, slot);
            adopt();
            continue; // the node is looked at again, if it is still in a tree
        }
        m_active[size_t(node)] = 0;
        ++m_queueHead;
    }
    m_queue.clear();
    m_queueHead = 0;
    return m_pushed + m_constant;
}

} // namespace pictra::outline::detail
