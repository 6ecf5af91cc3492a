#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include "app/controls.h"

#include <QPushButton>

namespace pictra::wizard {

namespace {

// "読込み" asks for a photo file; "OK" goes on with the photo shown.
class LoadStep : public WizardStep
{
public:
    explicit LoadStep(WizardWindow &w)
        : WizardStep(w, &w)
        , m_hint(control<Label>("Label3"))
        , m_ok(control<QPushButton>("Command1"))
        , m_load(control<QPushButton>("Command2"))
    {
        QObject::connect(m_load, &QPushButton::clicked, &w, [&w] { w.loadPhoto(); });
        QObject::connect(m_ok, &QPushButton::clicked, &w, [&w] { w.acceptPhoto(); });
    }

    StepId id() const override { return StepId::Load; }
    QList<QWidget *> controls() const override { return {m_hint, m_ok, m_load}; }
    void enter(bool) override
    {
        window().setHeading(QStringLiteral("\u3000読込み設定"));
        window().setInstruction(
            QStringLiteral("\u3000「読込み」ボタンをクリックして、画像ファイルの場所を指定して下さい。"));
        // The sentence whole: the design's text stops after "を".
        m_hint->setText(QStringLiteral("  ＊表示されている画像でよければ「ＯＫ」をクリックして下さい"));
        m_ok->setText(QStringLiteral("OK"));
        m_load->setText(QStringLiteral("読込み"));
    }

private:
    Label *m_hint;
    QPushButton *m_ok;
    QPushButton *m_load;
};

} // namespace

std::unique_ptr<WizardStep> makeLoadStep(WizardWindow &w)
{
    return std::make_unique<LoadStep>(w);
}

} // namespace pictra::wizard
