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

QTEST_GUILESS_MAIN(TestFacemask)
#include "test_facemask.moc"
