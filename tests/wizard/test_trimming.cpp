#include "wizard/trimming.h"

#include <QTest>

using namespace pictra::wizard;

Q_DECLARE_METATYPE(pictra::wizard::TrimConstants)

class TestTrimming : public QObject
{
    Q_OBJECT

private slots:
    void cropRectangle_data();
    void cropRectangle();
    void degenerateFaces_data();
    void degenerateFaces();
};

void TestTrimming::cropRectangle_data()
{
    QTest::addColumn<TrimConstants>("trim");
    QTest::addColumn<double>("head");
    QTest::addColumn<double>("nose");
    QTest::addColumn<double>("chin");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("bottom");

    // Face height 300: the halves 41.5, 458.5, 83.5, 416.5 and 71.5 go to the even integer.
    QTest::newRow("A") << kSizeTrims[0] << 100.0 << 250.0 << 400.0 << 42 << 67 << 458 << 484;
    QTest::newRow("B") << kSizeTrims[1] << 100.0 << 250.0 << 400.0 << 56 << 22 << 444 << 522;
    QTest::newRow("C") << kSizeTrims[2] << 100.0 << 250.0 << 400.0 << 84 << 67 << 416 << 511;
    QTest::newRow("D") << kSizeTrims[3] << 100.0 << 250.0 << 400.0 << 80 << 73 << 420 << 550;
    QTest::newRow("E") << kSizeTrims[4] << 100.0 << 250.0 << 400.0 << 72 << 72 << 428 << 499;
    QTest::newRow("preview") << kPreviewTrim << 100.0 << 250.0 << 400.0 << 55 << 22 << 445 << 523;

    // Head 85, chin 410: the preview's top 0.5 becomes 0, B's top 0.825 becomes 1 and
    // D's bottom 572.5 becomes 572.
    QTest::newRow("preview, top 0.5") << kPreviewTrim << 85.0 << 301.0 << 410.0 << 90 << 0 << 512 << 543;
    QTest::newRow("B, top 0.825") << kSizeTrims[1] << 85.0 << 301.0 << 410.0 << 90 << 1 << 512 << 542;
    QTest::newRow("D, bottom 572.5") << kSizeTrims[3] << 85.0 << 301.0 << 410.0 << 116 << 56 << 486 << 572;

    // A head top nearer the upper edge than the top margin: nothing is clamped.
    QTest::newRow("A, negative top") << kSizeTrims[0] << 15.0 << 225.0 << 178.0 << 112 << -3 << 338 << 224;
}

void TestTrimming::cropRectangle()
{
    QFETCH(TrimConstants, trim);
    QFETCH(double, head);
    QFETCH(double, nose);
    QFETCH(double, chin);
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, right);
    QFETCH(int, bottom);

    const CropRect r = pictra::wizard::cropRectangle(trim, head, nose, chin);
    QCOMPARE(r.left, left);
    QCOMPARE(r.top, top);
    QCOMPARE(r.right, right);
    QCOMPARE(r.bottom, bottom);
    // The cut's polygon: (left, top), (right, top), (right, bottom), (left, bottom).
    QCOMPARE(r.xs(), (std::array<int, 4>{left, right, right, left}));
    QCOMPARE(r.ys(), (std::array<int, 4>{top, top, bottom, bottom}));
}

void TestTrimming::degenerateFaces_data()
{
    QTest::addColumn<double>("head");
    QTest::addColumn<double>("chin");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("right");
    QTest::addColumn<int>("bottom");

    // Chin on the head-top line: every corner is the point (nose, head).
    QTest::newRow("zero face") << 200.0 << 200.0 << 250 << 200 << 250 << 200;
    // Chin above the head: the corners run right to left and bottom to top.
    QTest::newRow("negative face") << 400.0 << 100.0 << 458 << 433 << 42 << 16;
}

void TestTrimming::degenerateFaces()
{
    QFETCH(double, head);
    QFETCH(double, chin);
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, right);
    QFETCH(int, bottom);

    const CropRect a = pictra::wizard::cropRectangle(kSizeTrims[0], head, 250, chin);
    QCOMPARE(a.left, left);
    QCOMPARE(a.top, top);
    QCOMPARE(a.right, right);
    QCOMPARE(a.bottom, bottom);
    if (head == chin) {
        for (const TrimConstants &trim : kSizeTrims) {
            const CropRect r = pictra::wizard::cropRectangle(trim, head, 250, chin);
            QCOMPARE(QRect(QPoint(r.left, r.top), QPoint(r.right, r.bottom)),
                     QRect(QPoint(250, 200), QPoint(250, 200)));
        }
    }
}

QTEST_APPLESS_MAIN(TestTrimming)
#include "test_trimming.moc"
