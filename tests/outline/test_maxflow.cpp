// The max-flow against every cut of small random grids, solved once and again after
// changes of terminal capacities; capacities are whole numbers, so sums are exact.
#include "outline/maxflow.h"

#include <QRandomGenerator>
#include <QTest>

#include <limits>
#include <vector>

using pictra::outline::detail::MaxFlow;

namespace {

struct Edge
{
    int a, b; // b is a's neighbour in direction d
    MaxFlow::Direction d;
    float ab, ba;
};

struct Graph
{
    int w = 0, h = 0, n = 0;
    std::vector<Edge> edges;
    std::vector<float> source, sink;
};

// A w x h grid whose edges towards the left, up-left, up and up-right neighbours (so all
// eight directions from either end) are there with chance density, their capacities
// random each way.
Graph randomGraph(QRandomGenerator &rng, int w, int h, double density, int maxCap)
{
    Graph g;
    g.w = w;
    g.h = h;
    g.n = w * h;
    const int dx[4] = {-1, -1, 0, 1}, dy[4] = {0, -1, -1, -1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int d = 0; d < 4; ++d) {
                const int qx = x + dx[d], qy = y + dy[d];
                if (qx < 0 || qy < 0 || qx >= w || rng.generateDouble() >= density)
                    continue;
                g.edges.push_back({y * w + x, qy * w + qx, MaxFlow::Direction(d), float(rng.bounded(maxCap + 1)),
                                   float(rng.bounded(maxCap + 1))});
            }
    for (int i = 0; i < g.n; ++i) {
        g.source.push_back(float(rng.bounded(maxCap + 1)));
        g.sink.push_back(float(rng.bounded(maxCap + 1)));
    }
    return g;
}

struct Cut
{
    double cost = std::numeric_limits<double>::infinity();
    unsigned sourceSide = 0; // the smallest source side among the cheapest cuts
};

// Every cut: bit i set when node i is with the source.
Cut bruteForce(const Graph &g)
{
    Cut best;
    std::vector<unsigned> cheapest;
    for (unsigned side = 0; side < (1u << g.n); ++side) {
        double cost = 0;
        for (int i = 0; i < g.n; ++i)
            cost += (side >> i) & 1 ? g.sink[size_t(i)] : g.source[size_t(i)];
        for (const Edge &e : g.edges) {
            const bool a = (side >> e.a) & 1, b = (side >> e.b) & 1;
            if (a && !b)
                cost += e.ab;
            else if (b && !a)
                cost += e.ba;
        }
        if (cost < best.cost) {
            best.cost = cost;
            cheapest.clear();
        }
        if (cost == best.cost)
            cheapest.push_back(side);
    }
    // The cheapest cuts' source sides are closed under intersection; the smallest is theirs.
    best.sourceSide = ~0u >> (32 - g.n);
    for (const unsigned side : cheapest)
        best.sourceSide &= side;
    return best;
}

unsigned sourceSide(const MaxFlow &flow)
{
    unsigned side = 0;
    for (int i = 0; i < flow.width() * flow.height(); ++i)
        side |= unsigned(flow.inSource(i)) << i;
    return side;
}

} // namespace

class TestMaxFlow : public QObject
{
    Q_OBJECT

private slots:
    void againstEveryCut_data();
    void againstEveryCut();
    void grid();
};

void TestMaxFlow::againstEveryCut_data()
{
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<double>("density");
    QTest::addColumn<int>("maxCap");
    QTest::addColumn<int>("updates"); // solves after changes of terminal capacities
    QTest::addColumn<double>("changeShare"); // share of the nodes changed each time

    QTest::newRow("1 node") << 1 << 1 << 0.0 << 5 << 2 << 1.0;
    QTest::newRow("no edges") << 3 << 2 << 0.0 << 5 << 2 << 0.5;
    QTest::newRow("row, once") << 12 << 1 << 0.8 << 9 << 0 << 0.0;
    QTest::newRow("sparse, once") << 4 << 3 << 0.3 << 9 << 0 << 0.0;
    QTest::newRow("dense, once") << 4 << 3 << 0.9 << 9 << 0 << 0.0;
    QTest::newRow("many ties") << 4 << 3 << 0.6 << 2 << 3 << 0.3;
    QTest::newRow("sparse, few changes") << 4 << 3 << 0.3 << 9 << 4 << 0.15;
    QTest::newRow("dense, many changes") << 3 << 4 << 0.9 << 9 << 4 << 0.8;
    QTest::newRow("column, every node changed") << 1 << 6 << 1.0 << 9 << 5 << 1.0;
    QTest::newRow("square, every node changed") << 3 << 3 << 1.0 << 9 << 5 << 1.0;
}

void TestMaxFlow::againstEveryCut()
{
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(double, density);
    QFETCH(int, maxCap);
    QFETCH(int, updates);
    QFETCH(double, changeShare);
    const int nodes = w * h;
    QRandomGenerator rng(quint32(nodes * 7919 + w * 131 + maxCap * 31 + updates));
    for (int trial = 0; trial < 300; ++trial) {
        Graph g = randomGraph(rng, w, h, density, maxCap);
        MaxFlow flow(w, h);
        for (const Edge &e : g.edges)
            flow.setEdge(e.a, e.d, e.ab, e.ba);
        for (int i = 0; i < nodes; ++i)
            flow.setTerminals(i, g.source[size_t(i)], g.sink[size_t(i)]);
        for (int solve = 0; solve <= updates; ++solve) {
            if (solve > 0)
                for (int i = 0; i < nodes; ++i)
                    if (rng.generateDouble() < changeShare) {
                        g.source[size_t(i)] = float(rng.bounded(maxCap + 1));
                        g.sink[size_t(i)] = float(rng.bounded(maxCap + 1));
                        flow.setTerminals(i, g.source[size_t(i)], g.sink[size_t(i)]);
                    }
            const Cut truth = bruteForce(g);
            const double value = flow.solve();
            const QByteArray where = "trial " + QByteArray::number(trial) + ", solve " + QByteArray::number(solve);
            const QByteArray values =
                where + ": flow " + QByteArray::number(value) + ", cheapest cut " + QByteArray::number(truth.cost);
            QVERIFY2(value == truth.cost, values.constData());
            QVERIFY2(sourceSide(flow) == truth.sourceSide, where.constData());
        }
    }
}

// A grid of 4-neighbour edges, as the outline builds it, whose cut is known: a column
// of weak edges splits a left part tied to the source from a right part tied to the
// sink; moving the sink's ties to the middle moves the cut there on the second solve.
void TestMaxFlow::grid()
{
    constexpr int W = 24, H = 16;
    const auto id = [](int x, int y) { return y * W + x; };
    MaxFlow flow(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (x > 0)
                flow.setEdge(id(x, y), MaxFlow::kLeft, x == 16 ? 1.f : 10.f, x == 16 ? 1.f : 10.f);
            if (y > 0)
                flow.setEdge(id(x, y), MaxFlow::kUp, 10.f, 10.f);
        }
    for (int y = 0; y < H; ++y) {
        flow.setTerminals(id(0, y), 100.f, 0.f);
        flow.setTerminals(id(W - 1, y), 0.f, 100.f);
    }
    QCOMPARE(flow.solve(), double(H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            QVERIFY(flow.inSource(id(x, y)) == (x < 16));

    // The sink now holds column 8 and no longer the last: a cut beside column 0 and one
    // beside column 8 both cost 10 a row, and the source keeps the smaller side; the
    // columns right of 8, tied to neither terminal, go with the sink.
    for (int y = 0; y < H; ++y) {
        flow.setTerminals(id(W - 1, y), 0.f, 0.f);
        flow.setTerminals(id(8, y), 0.f, 100.f);
    }
    QCOMPARE(flow.solve(), 10.0 * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            QVERIFY(flow.inSource(id(x, y)) == (x == 0));
}

QTEST_APPLESS_MAIN(TestMaxFlow)
#include "test_maxflow.moc"
