#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include <QLineEdit>
#include <QPushButton>

namespace pictra::wizard {

namespace {

// The name printed under the photos; "保存" stores it and opens the main window.
class NameStep : public WizardStep
{
public:
    explicit NameStep(WizardWindow &w)
        : WizardStep(w, &w)
        , m_name(control<QLineEdit>("Text1(1)"))
        , m_save(control<QPushButton>("Command6"))
    {
        QObject::connect(m_name, &QLineEdit::textChanged, &w, [&w] { w.nameEdited(); });
        QObject::connect(m_save, &QPushButton::clicked, &w, [&w] { w.saveName(); });
    }

    StepId id() const override { return StepId::Name; }
    QList<QWidget *> controls() const override { return {m_name, m_save}; }
    void enter(bool) override
    {
        window().setHeading(QStringLiteral("\u3000名前の記入"));
        window().setInstruction(QStringLiteral("\u3000名前を記入して下さい"));
        m_save->setText(QStringLiteral("保存"));
    }

private:
    QLineEdit *m_name;
    QPushButton *m_save;
};

} // namespace

std::unique_ptr<WizardStep> makeNameStep(WizardWindow &w)
{
    return std::make_unique<NameStep>(w);
}

} // namespace pictra::wizard
