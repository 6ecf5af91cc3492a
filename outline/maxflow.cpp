#include "outline/maxflow.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace pictra::outline::detail {

MaxFlow::MaxFlow(int width, int height)
    : m_width(width)
    , m_height(height)
    , m_stride(width + 2)
    , m_node(std::size_t(width + 2) * std::size_t(height + 2))
    , m_source(m_node.size(), 0.f)
    , m_sink(m_node.size(), 0.f)
{
    const int dx[kDirections] = {-1, -1, 0, 1, 1, 1, 0, -1}, dy[kDirections] = {0, -1, -1, -1, 0, 1, 1, 1};
    for (int d = 0; d < kDirections; ++d)
        m_offset[d] = dy[d] * m_stride + dx[d];
}

void MaxFlow::setEdge(int at, Direction d, float there, float back)
{
    assert(!m_solved && d >= 0 && d < kDirections);
    const int i = int(inner(at));
    node(i).cap[d] = there;
    node(next(i, d)).cap[opposite(d)] = back;
}

void MaxFlow::setTerminals(int at, float source, float sink)
{
    const std::size_t k = inner(at);
    const int i = int(k);
    if (source == m_source[k] && sink == m_sink[k])
        return;
    Node &n = node(i);
    const float before = n.residual;
    const float after = before + (source - m_source[k]) - (sink - m_sink[k]);
    // What the change adds to every cut whichever side the node is on (see m_constant).
    m_constant += double(sink - m_sink[k]) - (double(std::max(-after, 0.f)) - double(std::max(-before, 0.f)));
    n.residual = after;
    m_source[k] = source;
    m_sink[k] = sink;
    if (m_solved && !n.changed) {
        n.changed = 1;
        m_changes.push_back(i);
    }
}

void MaxFlow::activate(int i)
{
    Node &n = node(i);
    if (!n.active) {
        n.active = 1;
        m_queue.push_back(i);
    }
}

void MaxFlow::makeOrphan(int i)
{
    node(i).parent = kOrphan;
    m_orphans.push_back(i);
}

// Every node with a terminal residual starts a tree as the terminal's child.
void MaxFlow::start()
{
    for (int i = 0; i < int(m_node.size()); ++i) {
        Node &n = node(i);
        if (n.residual == 0)
            continue;
        n.tree = n.residual > 0 ? kSourceTree : kSinkTree;
        n.parent = kTerminal;
        n.dist = 1;
        n.stamp = 0;
        activate(i);
    }
}

// Trees brought in line with the residuals changed since the last solve: a node that can
// take flow from a terminal hangs from it, one whose terminal parent is gone is an
// orphan. A node that joins a tree or changes tree is active, so paths through it are
// looked for again; one that stays in its tree was searched to the end already (what it
// reaches does not depend on its terminal's residual), and stays passive.
void MaxFlow::takeChanges()
{
    for (const int i : m_changes) {
        Node &n = node(i);
        n.changed = 0;
        const uint8_t tree = n.residual > 0 ? kSourceTree : n.residual < 0 ? kSinkTree : kFree;
        if (tree == kFree) {
            if (n.parent == kTerminal)
                makeOrphan(i);
        } else {
            const bool moved = n.tree != tree;
            // Leaving its tree, as if freed: its children are orphans, and its old tree's
            // nodes that reach it grow again (their way to it stays after a path's flow
            // when the path's bottleneck lies elsewhere).
            if (n.tree != tree && n.tree != kFree)
                for (int s = 0; s < kDirections; ++s) {
                    const int q = next(i, s);
                    if (node(q).tree != n.tree)
                        continue;
                    if (node(q).parent == opposite(s))
                        makeOrphan(q);
                    activate(q);
                }
            n.tree = tree;
            n.parent = kTerminal;
            n.dist = 1;
            n.stamp = m_time;
            if (moved)
                activate(i);
        }
    }
    m_changes.clear();
}

// Grows i's tree by the free neighbours it reaches; true, with the edge (from, d)
// from the source's tree to the sink's, where it meets the other tree.
bool MaxFlow::grow(int i, int *from, int *d)
{
    const Node &p = node(i);
    const bool source = p.tree == kSourceTree;
    for (int s = 0; s < kDirections; ++s) {
        const int j = next(i, s);
        Node &q = node(j);
        // Residual in the tree's direction: away from the source, towards the sink.
        if ((source ? p.cap[s] : q.cap[opposite(s)]) <= 0)
            continue;
        if (q.tree == kFree) {
            q.tree = p.tree;
            q.parent = int8_t(opposite(s));
            q.stamp = p.stamp;
            q.dist = p.dist + 1;
            activate(j);
        } else if (q.tree != p.tree) {
            *from = source ? i : j;
            *d = source ? s : opposite(s);
            return true;
        }
    }
    return false;
}

// Pushes the path's bottleneck from the source through (from, d) to the sink; the
// nodes whose edge to their parent it saturates become orphans.
void MaxFlow::augment(int from, int d)
{
    const int to = next(from, d);
    float flow = node(from).cap[d];
    int x = from;
    for (int8_t s; (s = node(x).parent) != kTerminal;) {
        const int up = next(x, s);
        flow = std::min(flow, node(up).cap[opposite(s)]);
        x = up;
    }
    flow = std::min(flow, node(x).residual);
    x = to;
    for (int8_t s; (s = node(x).parent) != kTerminal; x = next(x, s))
        flow = std::min(flow, node(x).cap[s]);
    flow = std::min(flow, -node(x).residual);

    node(from).cap[d] -= flow;
    node(to).cap[opposite(d)] += flow;
    for (x = from;;) {
        Node &n = node(x);
        if (n.parent == kTerminal) {
            n.residual -= flow;
            if (n.residual <= 0)
                makeOrphan(x);
            break;
        }
        const int up = next(x, n.parent);
        n.cap[n.parent] += flow;
        float &down = node(up).cap[opposite(n.parent)];
        down -= flow;
        if (down <= 0)
            makeOrphan(x);
        x = up;
    }
    for (x = to;;) {
        Node &n = node(x);
        if (n.parent == kTerminal) {
            n.residual += flow;
            if (n.residual >= 0)
                makeOrphan(x);
            break;
        }
        const int up = next(x, n.parent);
        node(up).cap[opposite(n.parent)] += flow;
        n.cap[n.parent] -= flow;
        if (n.cap[n.parent] <= 0)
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
void MaxFlow::adoptOne(int i)
{
    Node &p = node(i);
    if (p.parent != kOrphan)
        return; // listed twice, or given its terminal as parent since
    const bool source = p.tree == kSourceTree;
    constexpr int kFar = std::numeric_limits<int>::max();
    int best = kFar, bestSlot = -1;
    for (int s = 0; s < kDirections; ++s) {
        const int q = next(i, s);
        if (node(q).tree != p.tree)
            continue;
        if ((source ? node(q).cap[opposite(s)] : p.cap[s]) <= 0)
            continue;
        int d = 0;
        int x = q;
        for (;;) {
            Node &n = node(x);
            if (n.stamp == m_time) {
                d += n.dist;
                break;
            }
            ++d;
            if (n.parent == kTerminal) {
                n.stamp = m_time;
                n.dist = 1;
                break;
            }
            if (n.parent == kOrphan || n.parent == kNoParent) {
                d = kFar;
                break;
            }
            x = next(x, n.parent);
        }
        if (d == kFar)
            continue;
        if (d < best) {
            best = d;
            bestSlot = s;
        }
        for (x = q; node(x).stamp != m_time; x = next(x, node(x).parent)) {
            node(x).stamp = m_time;
            node(x).dist = d--;
        }
    }
    if (bestSlot >= 0) {
        p.parent = int8_t(bestSlot);
        p.stamp = m_time;
        p.dist = best + 1;
        return;
    }
    for (int s = 0; s < kDirections; ++s) {
        const int q = next(i, s);
        if (node(q).tree != p.tree)
            continue;
        if ((source ? node(q).cap[opposite(s)] : p.cap[s]) > 0)
            activate(q);
        if (node(q).parent == opposite(s))
            makeOrphan(q);
    }
    p.tree = kFree;
    p.parent = kNoParent;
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
        const int i = m_queue[m_queueHead];
        int from = -1, slot = -1;
        if (node(i).tree != kFree && grow(i, &from, &slot)) {
            augment(from, slot);
            adopt();
            continue; // the node is looked at again, if it is still in a tree
        }
        node(i).active = 0;
        ++m_queueHead;
    }
    m_queue.clear();
    m_queueHead = 0;
    return m_pushed + m_constant;
}

} // namespace pictra::outline::detail
