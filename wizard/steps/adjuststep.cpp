#include "wizard/backgroundchoice.h"
#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include "app/controls.h"

#include <QLineEdit>
#include <QPushButton>

namespace pictra::wizard {

namespace {

// The photo turned by the angle typed (or proposed by the eye line), its colour
// adjusted in the colour window, its background replaced with a plain colour; "次へ"
// stores it and starts the marking.
class AdjustStep : public WizardStep
{
public:
    explicit AdjustStep(WizardWindow &w)
        : WizardStep(w, &w)
        , m_hint(control<Label>("Label4"))
        , m_angle(control<QLineEdit>("Text2"))
        , m_degrees(control<Label>("Label7"))
        , m_turn(control<QPushButton>("Command3"))
        , m_colour(control<QPushButton>("Command8"))
        , m_next(control<QPushButton>("Command7"))
        , m_angleNote(control<Label>("angleNote"))
        , m_background(new BackgroundChoice(w))
    {
        QObject::connect(m_turn, &QPushButton::clicked, &w, [&w] { w.turnPhoto(); });
        QObject::connect(m_colour, &QPushButton::clicked, &w, [&w] { w.openColour(); });
        QObject::connect(m_next, &QPushButton::clicked, &w, [&w] { w.startMarking(); });
    }

    StepId id() const override { return StepId::Adjust; }
    QList<QWidget *> controls() const override
    {
        return QList<QWidget *>{m_hint, m_angle, m_degrees, m_turn, m_colour, m_next, m_angleNote}
               + m_background->controls();
    }
    void enter(bool) override
    {
        window().setHeading(QStringLiteral("\u3000画像を調整します"));
        window().setInstruction(QStringLiteral("\u3000回転、色・明るさの調整を行ってください"));
        m_hint->setText(QStringLiteral("＊縦写真が横に表示されている場合は「回転」ボタンをクリックして下さい"));
        m_turn->setText(QStringLiteral("回転"));
        m_degrees->setText(QStringLiteral("度"));
        // Shown with a proposal only; another number typed takes it away.
        m_angleNote->hide();
        QObject::connect(m_angle, &QLineEdit::textEdited, m_angleNote, &QWidget::hide, Qt::UniqueConnection);
        m_background->enter();
    }

private:
    Label *m_hint;
    QLineEdit *m_angle;
    Label *m_degrees;
    QPushButton *m_turn;
    QPushButton *m_colour;
    QPushButton *m_next;
    Label *m_angleNote;
    BackgroundChoice *m_background; // a child of the window
};

} // namespace

std::unique_ptr<WizardStep> makeAdjustStep(WizardWindow &w)
{
    return std::make_unique<AdjustStep>(w);
}

} // namespace pictra::wizard
