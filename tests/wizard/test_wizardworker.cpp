#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/files.h"
#include "wizard/wizard.h"
#include "wizard/wizardwindow.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace pictra;
using namespace pictra::wizard;

namespace {

// A 10000 x 10000 photo (100 MP) with detail in every block, so decoding takes a while.
QString writeLargePhoto(const QString &dir)
{
    QImage image(10000, 10000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgb((x * 7 + y) & 255, (x ^ y) & 255, (y * 3) & 255);
    }
    const QString path = dir + QStringLiteral("/large.jpg");
    if (!imaging::saveImage(image, path, 90).ok())
        return {};
    return path;
}

// The wizard at its load step, with the file dialog answering a 100 MP photo.
void openWithLargePhotoQueued(test::TestEnvironment &env, test::FakePlatform &fake, WizardWindow *&w)
{
    registerAppWindows();
    registerWindows();
    const QString photo = writeLargePhoto(env.home());
    QVERIFY(!photo.isEmpty());
    QVERIFY(QDir().mkpath(workingFolder()));
    fake.fileAnswers.push_back(photo);
    test::changeSession([](PhotoSession &session) { session.wizardEntry = WizardEntry::FromMain; });
    w = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
}

QPushButton *button(QWidget *w, const char *name)
{
    return w ? w->findChild<QPushButton *>(QLatin1String(name)) : nullptr;
}

} // namespace

// Loading runs off the GUI thread: the windows keep processing events and painting, and
// "中止" ends a long load at once.
class TestWizardWorker : public QObject
{
    Q_OBJECT

private slots:
    void longLoadKeepsWindowsLiveAndStops();
    void longLoadFinishes();
};

void TestWizardWorker::longLoadKeepsWindowsLiveAndStops()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    auto &nav = Navigator::instance();
    WizardWindow *w = nullptr;
    openWithLargePhotoQueued(env, *fake, w);
    QVERIFY(w);
    QVERIFY(QTest::qWaitForWindowExposed(w));

    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start();

    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
    // The click returns while the photo loads.
    auto *progress = nav.windowAs<ProgressWindow>(Role::Progress);
    QVERIFY(progress);
    QVERIFY(w->isBusy());
    const int ticksAtStart = ticks;
    QTRY_VERIFY_WITH_TIMEOUT(progress->percentText().toInt() > 0, 30000);
    QVERIFY(nav.isLoaded(Role::Progress));
    QVERIFY2(ticks > ticksAtStart, "the event loop ran during the load");

    QElapsedTimer sinceStop;
    sinceStop.start();
    QTest::mouseClick(button(progress, "Command1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isBusy(), 10000);
    const qint64 stopMs = sinceStop.elapsed();
    qInfo("load stopped %lld ms after 中止", stopMs);
    // Only a hang fails here: the figure, printed above, depends on how busy the machine is.
    QVERIFY2(stopMs < 10000, qPrintable(QString::number(stopMs)));
    QVERIFY(!nav.isLoaded(Role::Progress));
    // A stopped load reports nothing and changes nothing.
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(!QFile::exists(working_image_path(QStringLiteral("large.jpg"))));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), kNotSet);
}

void TestWizardWorker::longLoadFinishes()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    auto &nav = Navigator::instance();
    WizardWindow *w = nullptr;
    openWithLargePhotoQueued(env, *fake, w);
    QVERIFY(w);
    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
    QVERIFY(w->isBusy());
    // Buttons do nothing while it runs.
    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
    QCOMPARE(fake->fileDialogs, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w->isBusy(), 60000);
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(QFile::exists(working_image_path(QStringLiteral("large.jpg"))));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), QStringLiteral("large.jpg"));
    QCOMPARE(nav.session().title, QStringLiteral("large.jpg"));
}

QTEST_MAIN(TestWizardWorker)
#include "test_wizardworker.moc"
