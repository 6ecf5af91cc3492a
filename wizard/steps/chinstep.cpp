#include "wizard/steps/markstep.h"

namespace pictra::wizard {

namespace {

// The chin; the heading stays the nose step's.
class ChinStep : public MarkStep
{
public:
    explicit ChinStep(WizardWindow &w)
        : MarkStep(w, StepId::Chin, "Image3")
    {}

    void enter(bool) override
    {
        window().setInstruction(QStringLiteral("  アゴをクリックして下さい"));
        enterMarking(QStringLiteral("アゴ"));
    }
};

} // namespace

std::unique_ptr<WizardStep> makeChinStep(WizardWindow &w)
{
    return std::make_unique<ChinStep>(w);
}

} // namespace pictra::wizard
