#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include "app/controls.h"

#include <QPushButton>

namespace pictra::wizard {

namespace {

// The trimming preview with the guide lines; the marks can be moved. "やり直し" marks
// again, "次へ" cuts the five sizes.
class ConfirmStep : public WizardStep
{
public:
    explicit ConfirmStep(WizardWindow &w)
        : WizardStep(w, &w)
        , m_chinLine(control<Shape>("Frame4"))
        , m_headLine(control<Shape>("Frame5"))
        , m_centreLine(control<Shape>("Frame6"))
        , m_redo(control<QPushButton>("Command4"))
        , m_trim(control<QPushButton>("Command5"))
    {
        QObject::connect(m_redo, &QPushButton::clicked, &w, [&w] { w.redoMarking(); });
        QObject::connect(m_trim, &QPushButton::clicked, &w, [&w] { w.trimSizes(); });
    }

    StepId id() const override { return StepId::Confirm; }
    // The preview, its guide picture and the head readout are shown by the preview.
    QList<QWidget *> controls() const override { return {m_chinLine, m_headLine, m_centreLine, m_redo, m_trim}; }
    void enter(bool) override
    {
        window().setInstruction(QStringLiteral("  よろしければ「次へ」をクリックして下さい"));
        m_redo->setText(QStringLiteral("やり直し"));
        m_trim->setText(QStringLiteral("次へ"));
        m_redo->setEnabled(true);
        m_trim->setEnabled(true);
    }

private:
    Shape *m_chinLine;
    Shape *m_headLine;
    Shape *m_centreLine;
    QPushButton *m_redo;
    QPushButton *m_trim;
};

} // namespace

std::unique_ptr<WizardStep> makeConfirmStep(WizardWindow &w)
{
    return std::make_unique<ConfirmStep>(w);
}

} // namespace pictra::wizard
