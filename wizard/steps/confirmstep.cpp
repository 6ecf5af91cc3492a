#include "wizard/steps/step.h"
#include "wizard/wizardwindow.h"

#include "app/controls.h"
#include "app/headsize.h"
#include "app/layout.h"

#include <QComboBox>
#include <QPushButton>

namespace pictra::wizard {

namespace {

// The trimming preview with the guide lines; the marks can be moved. "やり直し" marks
// again, "次へ" cuts the five sizes for the document chosen beside the checks.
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
        , m_documentLabel(makeControl<Label>(&w, "documentLabel", 9870, 2160, 960, 315))
        , m_document(makeControl<QComboBox>(&w, "documentChoice", 10860, 2115, 2400, 360))
    {
        QObject::connect(m_redo, &QPushButton::clicked, &w, [&w] { w.redoMarking(); });
        QObject::connect(m_trim, &QPushButton::clicked, &w, [&w] { w.trimSizes(); });
        m_documentLabel->setText(QStringLiteral("書類の規格"));
        m_documentLabel->setFont(layout::font(9, true));
        m_documentLabel->setBackColour(QColor());
        m_document->setFont(layout::font(9));
        for (const DocumentInfo &info : kDocuments)
            m_document->addItem(QString::fromUtf16(info.name), QLatin1String(info.key));
        m_document->setToolTip(QStringLiteral("「パスポート」は 4.5×3.5 cm を旅券の規格（頭 34 mm、頭上 4 mm）に"
                                              "合わせて切り抜きます。ほかのサイズはそのままです。"));
        QObject::connect(m_document, &QComboBox::activated, &w, [this, &w](int index) {
            if (index >= 0 && std::size_t(index) < kDocuments.size())
                w.chooseDocument(kDocuments[std::size_t(index)].document);
        });
    }

    StepId id() const override { return StepId::Confirm; }
    // The preview, its guide picture and the head readout are shown by the preview.
    QList<QWidget *> controls() const override
    {
        return {m_chinLine, m_headLine, m_centreLine, m_redo, m_trim, m_documentLabel, m_document};
    }
    void enter(bool) override
    {
        window().setInstruction(QStringLiteral("  よろしければ「次へ」をクリックして下さい"));
        m_redo->setText(QStringLiteral("やり直し"));
        m_trim->setText(QStringLiteral("次へ"));
        m_redo->setEnabled(true);
        m_trim->setEnabled(true);
        for (std::size_t i = 0; i < kDocuments.size(); ++i)
            if (kDocuments[i].document == window().document())
                m_document->setCurrentIndex(int(i));
    }

private:
    Shape *m_chinLine;
    Shape *m_headLine;
    Shape *m_centreLine;
    QPushButton *m_redo;
    QPushButton *m_trim;
    Label *m_documentLabel;
    QComboBox *m_document;
};

} // namespace

std::unique_ptr<WizardStep> makeConfirmStep(WizardWindow &w)
{
    return std::make_unique<ConfirmStep>(w);
}

} // namespace pictra::wizard
