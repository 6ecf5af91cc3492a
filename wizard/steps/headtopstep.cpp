#include "wizard/steps/markstep.h"

namespace pictra::wizard {

namespace {

// The head top: the marking starts afresh.
class HeadTopStep : public MarkStep
{
public:
    explicit HeadTopStep(WizardWindow &w)
        : MarkStep(w, StepId::HeadTop, "Image1")
    {}

    void enter(bool redo) override
    {
        window().clearMarks();
        // Entered again by "やり直し", the texts carry one more ideographic space.
        const QString indent = redo ? QStringLiteral("\u3000\u3000") : QStringLiteral("\u3000");
        window().setHeading(indent + QStringLiteral("トリミング設定します"));
        window().setInstruction(indent + QStringLiteral("頭のてっぺんをクリックして下さい"));
        enterMarking(QStringLiteral("てっぺん"));
    }
};

} // namespace

std::unique_ptr<WizardStep> makeHeadTopStep(WizardWindow &w)
{
    return std::make_unique<HeadTopStep>(w);
}

} // namespace pictra::wizard
