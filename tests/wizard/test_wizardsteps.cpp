// The wizard's step list: a step added to the list is shown in its place with only the
// shared controls and its own, and the way on from it leads to the next; without it the
// wizard goes on as before.
#include "wizard/wizardwindow.h"

#include "app/background.h"
#include "app/controls.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/windows.h"
#include "imaging/files.h"
#include "wizard/steps/step.h"
#include "wizard/wizard.h"

#include "fakeplatform.h"
#include "testenvironment.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace pictra;
using namespace pictra::wizard;

namespace {

const QString kEmptyHeading = QStringLiteral("\u3000空の手順");

// A step with no controls of its own: it only names itself in the heading.
class EmptyStep : public WizardStep
{
public:
    explicit EmptyStep(WizardWindow &w)
        : WizardStep(w, &w)
    {}
    StepId id() const override { return StepId::Other; }
    QList<QWidget *> controls() const override { return {}; }
    void enter(bool) override { window().setHeading(kEmptyHeading); }
};

// The standard steps, with the empty one after the step at index after when given.
std::vector<StepFactory> stepsWithEmptyAfter(std::optional<std::size_t> after)
{
    std::vector<StepFactory> steps = standardSteps();
    if (after)
        steps.insert(steps.begin() + qsizetype(*after) + 1,
                     [](WizardWindow &w) { return std::make_unique<EmptyStep>(w); });
    return steps;
}

// The controls that belong to one step or another.
const QStringList kStepControls = {"Label3",   "Label4",   "Label6",   "Label7",   "Text1(1)", "Text2",
                                   "Image1",   "Image2",   "Image3",   "Image4",   "Ik5Disp2", "Frame4",
                                   "Frame5",   "Frame6",   "Command1", "Command2", "Command3", "Command4",
                                   "Command5", "Command6", "Command7", "Command8"};

QStringList shownStepControls(QWidget *w)
{
    QStringList out;
    for (const QString &name : kStepControls)
        if (auto *c = w->findChild<QWidget *>(name); c && c->isVisibleTo(w))
            out << name;
    return out;
}

QString labelText(QWidget *w, const char *name)
{
    auto *label = w->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QString();
}

} // namespace

class TestWizardSteps : public QObject
{
    Q_OBJECT

private slots:
    void addedStepShownInItsPlace_data();
    void addedStepShownInItsPlace();
};

void TestWizardSteps::addedStepShownInItsPlace_data()
{
    QTest::addColumn<bool>("added");
    QTest::newRow("added after the load step") << true;
    QTest::newRow("removed again") << false;
}

void TestWizardSteps::addedStepShownInItsPlace()
{
    QFETCH(bool, added);
    test::TestEnvironment env;
    test::FakePlatformGuard fake;
    registerAppWindows();
    QVERIFY(QDir().mkpath(workingFolder()));
    const QString title = QStringLiteral("photo.png");
    QImage image(64, 80, QImage::Format_RGB32);
    image.fill(qRgb(120, 130, 140));
    QVERIFY(imaging::saveImage(image, working_image_path(title), 100).ok());
    QVERIFY(write_setting(kSectionAlbum, QStringLiteral("title"), title));
    test::changeSession([&](PhotoSession &session) {
        session.title = title;
        session.wizardEntry = WizardEntry::FromMain;
    });
    const std::vector<StepFactory> steps = stepsWithEmptyAfter(added ? std::optional<std::size_t>(0) : std::nullopt);
    Navigator::instance().registerWindow(Role::Wizard,
                                         [steps](const OpenArgs &args) { return new WizardWindow(args, {}, steps); });
    auto *w = qobject_cast<WizardWindow *>(Navigator::instance().open(Role::Wizard));
    QVERIFY(w);
    finishBackgroundWork();
    QCOMPARE(w->currentStep(), StepId::Load);
    QCOMPARE(shownStepControls(w), (QStringList{"Label3", "Command1", "Command2"}));

    QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
    finishBackgroundWork();
    if (added) {
        // Only the shared controls, the heading its own, the instruction left as it was.
        QCOMPARE(w->currentStep(), StepId::Other);
        QCOMPARE(shownStepControls(w), QStringList());
        QCOMPARE(labelText(w, "Label1"), kEmptyHeading);
        QCOMPARE(labelText(w, "Label2"),
                 QStringLiteral("\u3000「読込み」ボタンをクリックして、画像ファイルの場所を指定して下さい。"));
        w->advance();
    }
    QCOMPARE(w->currentStep(), StepId::Adjust);
    QCOMPARE(shownStepControls(w), (QStringList{"Label4", "Label7", "Text2", "Command3", "Command7", "Command8"}));
    QCOMPARE(labelText(w, "Label1"), QStringLiteral("\u3000画像を調整します"));
    QCOMPARE(fake->shown, QList<test::FakePlatform::Shown>());
    w->close();
    finishBackgroundWork();
}

QTEST_MAIN(TestWizardSteps)
#include "test_wizardsteps.moc"
