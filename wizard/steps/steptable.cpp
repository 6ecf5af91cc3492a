#include "wizard/steps/step.h"

namespace pictra::wizard {

std::unique_ptr<WizardStep> makeLoadStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeAdjustStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeHeadTopStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeNoseStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeChinStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeConfirmStep(WizardWindow &w);
std::unique_ptr<WizardStep> makeNameStep(WizardWindow &w);

std::vector<StepFactory> standardSteps()
{
    return {
        makeLoadStep, // "読込み設定"
        makeAdjustStep, // turn, colour
        makeHeadTopStep, makeNoseStep, makeChinStep, // the three landmarks
        makeConfirmStep, // the trimming preview, the five sizes cut
        makeNameStep, // the name, back to the main window
    };
}

} // namespace pictra::wizard
