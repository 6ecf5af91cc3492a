#pragma once

#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include "app/controls.h"
#include "wizard/guidepicture.h"

namespace pictra::wizard {

// A landmark step: a click on the photo (or Enter at the cross hair) marks the landmark
// and goes on; its name in large letters and its guide picture beside the photo.
class MarkStep : public WizardStep
{
public:
    MarkStep(WizardWindow &w, StepId id, const char *guide)
        : WizardStep(w, &w)
        , m_id(id)
        , m_landmark(control<Label>("Label6"))
        , m_guide(control<GuidePicture>(guide))
    {}

    StepId id() const override { return m_id; }
    QList<QWidget *> controls() const override { return {m_landmark, m_guide}; }

protected:
    // Shows the landmark's name and gives the photo the keyboard.
    void enterMarking(const QString &name)
    {
        m_landmark->setText(name);
        window().focusPhoto();
    }

private:
    StepId m_id;
    Label *m_landmark;
    GuidePicture *m_guide;
};

} // namespace pictra::wizard
