#pragma once

#include "app/checks.h"

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;

namespace pictra {

// The checks of a photo in a compact panel: one row per size with its head height, its
// margin above the head and its resolution, then one row per check of the face. Each
// cell starts with the mark of its verdict (○ within the rule, △ near its edge,
// × outside; the colour only repeats it) and shows the measured value and the limit; its
// tooltip says what it measures and what to do. The cell of check name is the label
// named "check_" + name.
class CheckPanel : public QWidget
{
    Q_OBJECT
public:
    explicit CheckPanel(QWidget *parent = nullptr);

    // Shows checks; note, when given, is a line under them (a face not found).
    void setChecks(const std::vector<Check> &checks, const QString &note = {});
    // Nothing measured: only the note.
    void showNote(const QString &note) { setChecks({}, note); }
    const std::vector<Check> &checks() const { return m_checks; }

private:
    QLabel *cell(const QString &text, const QString &name, bool bold = false);
    void clearCells();

    QGridLayout *m_grid = nullptr;
    std::vector<Check> m_checks;
};

// The tooltip of a check: what it is, its value and limit, and what to do.
QString checkTip(const Check &check);

} // namespace pictra
