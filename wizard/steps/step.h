#pragma once

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace pictra::wizard {

class WizardWindow;

// The wizard's steps. Steps added later take values after Name; the value only names a
// step for the ways that do not lead to the next one.
enum class StepId { Load, Adjust, HeadTop, Nose, Chin, Confirm, Name, Other };

// One step of the wizard: the controls shown in it alone, their texts and their
// handlers. The window keeps the controls every step shares (the photo, the heading,
// the instruction, the band), the jobs on workers and the step list; a step that is done
// asks the window for the next one.
class WizardStep
{
public:
    WizardStep(WizardWindow &window, QWidget *widget)
        : m_window(window)
        , m_widget(widget)
    {}
    virtual ~WizardStep() = default;
    WizardStep(const WizardStep &) = delete;
    WizardStep &operator=(const WizardStep &) = delete;

    virtual StepId id() const = 0;
    // Shown while the step is, hidden in every other step.
    virtual QList<QWidget *> controls() const = 0;
    // The step is shown: its texts and the state it starts from. redo: entered again by
    // "やり直し".
    virtual void enter(bool redo) = 0;

protected:
    WizardWindow &window() const { return m_window; }
    // One of the window's controls, by its name.
    template <typename T>
    T *control(const char *name) const
    {
        return m_widget->findChild<T *>(QLatin1String(name));
    }

private:
    WizardWindow &m_window;
    QWidget *m_widget;
};

using StepFactory = std::function<std::unique_ptr<WizardStep>(WizardWindow &)>;

// The steps in their order; a step's forward way leads to the one after it.
std::vector<StepFactory> standardSteps();

} // namespace pictra::wizard
