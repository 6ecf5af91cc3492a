#include "app/background.h"
#include "app/navigator.h"
#include "app/paths.h"
#include "app/progresswindow.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/files.h"
#include "imaging/parallel.h"
#include "wizard/wizard.h"
#include "wizard/wizardwindow.h"

#include "fakeplatform.h"
#include "latchloader.h"
#include "poolblocker.h"
#include "testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <ctime>

using namespace pictra;
using namespace pictra::wizard;

namespace {

// CPU time the process has used, every thread's.
qint64 processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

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

// A stored photo with its working image, and the wizard made with loader for its opening.
void storePhotoAndRegister(const test::LatchLoader &latch)
{
    registerAppWindows();
    registerWindows();
    const QString title = QStringLiteral("stored.png");
    QVERIFY(QDir().mkpath(workingFolder()));
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(qRgb(90, 140, 200));
    QVERIFY(image.save(working_image_path(title), "PNG"));
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
    test::changeSession([](PhotoSession &session) {
        session.readStored();
        session.wizardEntry = WizardEntry::BackFromColour;
    });
    Navigator::instance().registerWindow(
        Role::Wizard, [&latch](const OpenArgs &args) { return new WizardWindow(args, latch.loader()); });
}

// Calls fn with every event of watched while it lives.
class EventHook : public QObject
{
public:
    EventHook(QObject *watched, std::function<void(QEvent *)> fn)
        : m_watched(watched)
        , m_fn(std::move(fn))
    {
        if (m_watched)
            m_watched->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        m_fn(event);
        return false;
    }

private:
    QPointer<QObject> m_watched;
    std::function<void(QEvent *)> m_fn;
};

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
    void openingReadsOffTheGuiThread();
    void closingWhileTheOpeningReadsIsSafe();
    void stopBeforeTheQueuedLoadStarts();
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
    // The face model loads first: it is no work of the load.
    finishBackgroundWork();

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
    // "中止" as soon as a percentage above 0 is painted: the load is under way.
    QPushButton *stop = button(progress, "Command1");
    QVERIFY(stop);
    qint64 cpuAtStop = -1;
    QElapsedTimer sinceStop;
    EventHook onPaint(progress->findChild<QWidget *>(QStringLiteral("Label1")), [&](QEvent *event) {
        if (cpuAtStop < 0 && event->type() == QEvent::Paint && progress->percentText().toInt() > 0) {
            QVERIFY(ticks > ticksAtStart); // the event loop ran during the load
            cpuAtStop = processCpuMs();
            sinceStop.start();
            stop->click();
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(!w->isBusy(), 30000);
    QVERIFY(cpuAtStop >= 0);
    const qint64 stopMs = sinceStop.elapsed();
    const qint64 workMs = processCpuMs() - cpuAtStop;
    qInfo("load stopped %lld ms after 中止, after %lld ms of CPU", stopMs, workMs);
    // The work done after "中止" (every thread's CPU time, not the wall time, which
    // depends on how busy the machine is): within 100 ms of each worker's own.
    QVERIFY2(workMs < 100 * imaging::workerThreads(), qPrintable(QString::number(workMs)));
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

void TestWizardWorker::openingReadsOffTheGuiThread()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    test::LatchLoader latch;
    storePhotoAndRegister(latch);
    auto &nav = Navigator::instance();
    nav.showWait();
    auto *w = qobject_cast<WizardWindow *>(nav.open(Role::Wizard));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // Back from the colour window: the read waits at the latch while the event loop runs,
    // the load step and the wait notice stay, the buttons do nothing.
    bool fired = false;
    QTimer::singleShot(10, this, [&] { fired = true; });
    QTRY_VERIFY(fired);
    QVERIFY(w->isBusy());
    QVERIFY(nav.isLoaded(Role::Wait));
    QVERIFY(button(w, "Command1")->isVisible());
    QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
    QCOMPARE(fake->fileDialogs, 0);

    latch.open();
    finishBackgroundWork();
    QVERIFY(latch.allOffThisThread());
    QCOMPARE(latch.paths(), QStringList{working_image_path(QStringLiteral("stored.png"))});
    QVERIFY(!w->isBusy());
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
    // Shown, then the adjust step.
    QVERIFY(!nav.isLoaded(Role::Wait));
    QVERIFY(button(w, "Command3")->isVisible());
    QVERIFY(!button(w, "Command1")->isVisible());
}

void TestWizardWorker::closingWhileTheOpeningReadsIsSafe()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    test::LatchLoader latch;
    storePhotoAndRegister(latch);
    auto &nav = Navigator::instance();
    QPointer<WizardWindow> w = qobject_cast<WizardWindow *>(nav.open(Role::Wizard));
    QVERIFY(w);
    QVERIFY(latch.waitForReads(1));

    // The close waits for the read; then the window goes without a step or a message.
    w->close();
    QVERIFY(w);
    latch.open();
    finishBackgroundWork();
    QTRY_VERIFY(w.isNull());
    QVERIFY(!nav.isLoaded(Role::Wizard));
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
}

// "中止" while the load of a 100 MP photo still waits for a worker: it never runs (the
// work the process does after the workers are free is measured, in CPU time, not wall
// time), and nothing is stored.
void TestWizardWorker::stopBeforeTheQueuedLoadStarts()
{
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    auto &nav = Navigator::instance();
    WizardWindow *w = nullptr;
    openWithLargePhotoQueued(env, *fake, w);
    QVERIFY(w);
    // The face model loads first, so that it is no work done after the stop.
    finishBackgroundWork();
    qint64 cpuAfterRelease = 0;
    {
        test::PoolBlocker blocker;
        QTest::mouseClick(button(w, "Command2"), Qt::LeftButton);
        QVERIFY(w->isBusy());
        auto *progress = nav.windowAs<ProgressWindow>(Role::Progress);
        QVERIFY(progress);
        QTest::mouseClick(button(progress, "Command1"), Qt::LeftButton);
        cpuAfterRelease = processCpuMs();
    }
    finishBackgroundWork();
    const qint64 workMs = processCpuMs() - cpuAfterRelease;
    qInfo("work after the stop: %lld ms of CPU", workMs);
    // Decoding the photo takes several hundred.
    QVERIFY2(workMs < 100, qPrintable(QString::number(workMs)));
    QVERIFY(!w->isBusy());
    QVERIFY(!nav.isLoaded(Role::Progress));
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
    QVERIFY(!QFile::exists(working_image_path(QStringLiteral("large.jpg"))));
    QCOMPARE(read_setting(kSectionAlbum, QStringLiteral("title")), kNotSet);
    w->close();
    finishBackgroundWork();
}

QTEST_MAIN(TestWizardWorker)
#include "test_wizardworker.moc"
