#include "wizard/steps/markstep.h"

namespace pictra::wizard {

namespace {

class NoseStep : public MarkStep
{
public:
    explicit NoseStep(WizardWindow &w)
        : MarkStep(w, StepId::Nose, "Image2")
    {}

    void enter(bool) override
    {
        window().setHeading(QStringLiteral("\u3000\u3000トリミング設定します"));
        window().setInstruction(QStringLiteral("  鼻をクリックして下さい"));
        enterMarking(QStringLiteral("鼻"));
    }
};

} // namespace

std::unique_ptr<WizardStep> makeNoseStep(WizardWindow &w)
{
    return std::make_unique<NoseStep>(w);
}

} // namespace pictra::wizard
