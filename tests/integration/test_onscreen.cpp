// What every window shows and takes on screen: check boxes that take a click on their
// whole place.
#include "app/controls.h"
#include "app/layout.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "colour/colour.h"
#include "imaging/files.h"
#include "print/print.h"
#include "wizard/wizard.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QStyleFactory>
#include <QTest>

using namespace pictra;

namespace {

const QString kTitle = QStringLiteral("portrait.jpg");

// A stored photo with its working image, its five size images and a name, and every
// window registered.
struct Fixture
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;

    Fixture()
    {
        imaging::configureImageLimits();
        registerAppWindows();
        wizard::registerWindows();
        colour::registerWindows();
        print::registerWindows();

        const QImage photo(test::TestEnvironment::data(QStringLiteral("portrait-astronaut.png")));
        QVERIFY(!photo.isNull());
        QVERIFY(QDir().mkpath(photoFolder()) && QDir().mkpath(workingFolder()));
        QVERIFY(photo.save(working_image_path(kTitle), "JPEG"));
        for (QChar code : kSizeCodes)
            QVERIFY(photo.copy(100, 0, 300, 400).save(size_image_path(code, kTitle), "JPEG"));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), kTitle));
        QVERIFY(write_setting(kSectionAlbum, QStringLiteral("file"), env.home() + u'/' + kTitle));
        QVERIFY(write_setting(kSectionAlbumData, working_image_path(kTitle), QStringLiteral("山田　花子")));
        test::changeSession([](PhotoSession &session) { session.title = kTitle; });
    }
};

} // namespace

class TestOnScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkBoxTakesClicksOnItsWholePlace_data();
    void checkBoxTakesClicksOnItsWholePlace();
};

void TestOnScreen::initTestCase()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    layout::installFontSubstitutes();
}

void TestOnScreen::checkBoxTakesClicksOnItsWholePlace_data()
{
    // The size boxes of the print-by-size window: name and place (twips).
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("place");
    QTest::newRow("３＊２．５") << QStringLiteral("Check1") << QRect(360, 2280, 1455, 375);
    QTest::newRow("３．５＊２．５") << QStringLiteral("Check2") << QRect(2640, 2280, 1455, 375);
    QTest::newRow("４＊３") << QStringLiteral("Check3") << QRect(4800, 2280, 1575, 375);
    QTest::newRow("４．５＊３．５") << QStringLiteral("Check4") << QRect(480, 5400, 1455, 375);
    QTest::newRow("５＊５") << QStringLiteral("Check5") << QRect(2880, 5400, 1575, 375);
}

void TestOnScreen::checkBoxTakesClicksOnItsWholePlace()
{
    QFETCH(QString, name);
    QFETCH(QRect, place);
    Fixture f;
    AppWindow *window = Navigator::instance().open(Role::PrintBySize);
    QVERIFY(window);
    const QRect r = layout::rect(place.x(), place.y(), place.width(), place.height());

    // The centre of its place, then a point near its right end: each click toggles it.
    bool ticked = false;
    for (const QPoint at : {r.center(), QPoint(r.right() - 2, r.center().y())}) {
        QWidget *hit = window->childAt(at);
        QVERIFY2(hit && hit->objectName() == name, qPrintable(hit ? hit->objectName() : QStringLiteral("nothing")));
        auto *box = qobject_cast<QCheckBox *>(hit);
        QVERIFY(box);
        QTest::mouseClick(box, Qt::LeftButton, {}, box->mapFrom(window, at));
        ticked = !ticked;
        QCOMPARE(box->isChecked(), ticked);
    }
}

QTEST_MAIN(TestOnScreen)
#include "test_onscreen.moc"
