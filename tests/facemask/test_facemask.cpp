#include "facemask/facemask.h"

#include <QPainter>
#include <QTest>

using namespace pictra;

namespace {

// A face whose brows lie at browY, nose at x 200, eyes 60 pixels apart, chin at 400.
face::FaceMarks faceAt(double browY)
{
    face::FaceMarks marks;
    for (QPointF &p : marks.points)
        p = QPointF(200, 300);
    for (int i = 17; i <= 26; ++i)
        marks.points[size_t(i)] = QPointF(150 + 10 * (i - 17), browY);
    for (int i = 36; i < 42; ++i)
        marks.points[size_t(i)] = QPointF(170, browY + 20);
    for (int i = 42; i < 48; ++i)
        marks.points[size_t(i)] = QPointF(230, browY + 20);
    marks.hana = 200;
    marks.ago = 400;
    return marks;
}

} // namespace

class TestFacemask : public QObject
{
    Q_OBJECT

private slots:
    void outlineHeadTop_data();
    void outlineHeadTop();
    void chooseHeadTop_data();
    void chooseHeadTop();
    void confirmedEdge_data();
    void confirmedEdge();
};

void TestFacemask::outlineHeadTop_data()
{
    QTest::addColumn<int>("maskTop"); // -1: no person in the mask
    QTest::addColumn<int>("edge"); // the first row of hair in the photo
    QTest::addColumn<int>("expected"); // -1: none

    // Face height 300: the edge is looked for within 6 rows of the mask's top.
    QTest::newRow("the photo's edge near the mask's top") << 100 << 104 << 104;
    QTest::newRow("the same row") << 100 << 100 << 100;
    QTest::newRow("an edge out of reach") << 100 << 130 << 100;
    QTest::newRow("the mask's top below the brows") << 260 << 260 << -1;
    QTest::newRow("no person") << -1 << 100 << -1;
}

// A photo of grey background over dark hair from edge down, and a mask whose person
// starts at maskTop.
void TestFacemask::outlineHeadTop()
{
    QFETCH(int, maskTop);
    QFETCH(int, edge);
    QFETCH(int, expected);
    QImage photo(400, 500, QImage::Format_RGB32);
    photo.fill(QColor(200, 200, 200));
    QPainter(&photo).fillRect(100, edge, 200, 500, QColor(40, 30, 20));
    outline::PersonMask mask;
    mask.alpha = QImage(photo.size(), QImage::Format_Grayscale8);
    mask.alpha.fill(0);
    if (maskTop >= 0)
        QPainter(&mask.alpha).fillRect(100, maskTop, 200, 500, Qt::white);

    const auto top = facemask::outlineHeadTop(photo, mask, faceAt(250));
    QCOMPARE(top.value_or(-1), expected);
}

void TestFacemask::chooseHeadTop_data()
{
    QTest::addColumn<double>("edge"); // -1: none
    QTest::addColumn<double>("outline"); // -1: none
    QTest::addColumn<double>("head");
    QTest::addColumn<face::HeadFrom>("from");

    // Brows at 300, chin at 500: u = 200, so the two agree within 12 rows, and an
    // outline head top counts from 60 to 260 rows above the brows.
    QTest::newRow("agreeing, the edge") << 180.0 << 171.0 << 180.0 << face::HeadFrom::Edge;
    QTest::newRow("agreeing near the limit") << 182.0 << 171.0 << 182.0 << face::HeadFrom::Edge;
    QTest::newRow("just past it, the higher") << 184.0 << 171.0 << 171.0 << face::HeadFrom::Outline;
    QTest::newRow("the outline higher") << 210.0 << 170.0 << 170.0 << face::HeadFrom::Outline;
    QTest::newRow("the edge higher") << 150.0 << 190.0 << 150.0 << face::HeadFrom::Edge;
    QTest::newRow("the outline alone") << -1.0 << 170.0 << 170.0 << face::HeadFrom::Outline;
    QTest::newRow("the edge alone") << 150.0 << -1.0 << 150.0 << face::HeadFrom::Edge;
    // A second person behind the head joins the outline far above it.
    QTest::newRow("the outline too high, the edge") << 180.0 << 30.0 << 180.0 << face::HeadFrom::Edge;
    QTest::newRow("the outline too high alone") << -1.0 << 30.0 << 300.0 - 0.64 * 200 << face::HeadFrom::Estimate;
    QTest::newRow("the outline at the highest") << -1.0 << 45.0 << 45.0 << face::HeadFrom::Outline;
    QTest::newRow("the outline too low") << -1.0 << 270.0 << 300.0 - 0.64 * 200 << face::HeadFrom::Estimate;
    QTest::newRow("the outline at the lowest") << -1.0 << 235.0 << 235.0 << face::HeadFrom::Outline;
    QTest::newRow("neither") << -1.0 << -1.0 << 300.0 - 0.64 * 200 << face::HeadFrom::Estimate;
}

void TestFacemask::chooseHeadTop()
{
    QFETCH(double, edge);
    QFETCH(double, outline);
    QFETCH(double, head);
    QFETCH(face::HeadFrom, from);
    const auto given = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
    const facemask::HeadTop chosen = facemask::chooseHeadTop(300, 500, given(edge), given(outline));
    QCOMPARE(chosen.y, head);
    QCOMPARE(int(chosen.from), int(from));
}

void TestFacemask::confirmedEdge_data()
{
    QTest::addColumn<QList<double>>("lines");
    QTest::addColumn<double>("outline");
    QTest::addColumn<double>("head"); // -1: none

    // u = 200: a line counts up to 12 rows below the outline's top.
    QTest::newRow("the lines deep in the hair left out")
        << QList<double>{171, 165, 300, 168, 290, 295} << 175.0 << 168.0;
    QTest::newRow("every line above the outline") << QList<double>{120, 130, 125} << 175.0 << 125.0;
    QTest::newRow("two left, their mean") << QList<double>{160, 170, 260, 270, 280} << 175.0 << 165.0;
    QTest::newRow("one left is not enough") << QList<double>{160, 260, 270, 280} << 175.0 << -1.0;
    QTest::newRow("on the limit and just past it") << QList<double>{187, 187, 187.5} << 175.0 << 187.0;
    QTest::newRow("no lines") << QList<double>{} << 175.0 << -1.0;
}

// The scan's lines that end under the outline's top stopped inside the person.
void TestFacemask::confirmedEdge()
{
    QFETCH(QList<double>, lines);
    QFETCH(double, outline);
    QFETCH(double, head);
    const auto edge = facemask::confirmedEdge(std::vector<double>(lines.begin(), lines.end()), outline, 200);
    QCOMPARE(edge.value_or(-1), head);
}

QTEST_GUILESS_MAIN(TestFacemask)
#include "test_facemask.moc"
