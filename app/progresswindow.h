#pragma once

#include "app/navigator.h"

class QPushButton;

namespace pictra {

class Label;

// Progress window "進捗状況": the percentage of a running file operation and "中止".
// No close box; only the window that opened it closes it.
class ProgressWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit ProgressWindow(QWidget *parent = nullptr);

    // Shows p as decimal digits and repaints the label at once.
    void setPercent(int p);
    QString percentText() const;

    // Closes the window (the program's way; the window system's close requests are refused).
    void finish();

signals:
    // "中止" (or Enter) was pressed: the opener asks its file control to abort.
    void abortRequested();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    Label *m_percent = nullptr;
    QPushButton *m_stop = nullptr;
};

} // namespace pictra
