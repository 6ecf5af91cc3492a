#pragma once

#include "app/navigator.h"

#include <QtGlobal>

class QLineEdit;
class QPushButton;

namespace pictra {

class PictureBox;

// Name entry window: the photo and a text box with the stored name of the person in
// it. "保存" stores the name under the working image path of the current photo and
// returns to the main window; the close box returns without storing.
class NameWindow : public AppWindow
{
    Q_OBJECT
public:
    explicit NameWindow(const OpenArgs &args, QWidget *parent = nullptr);

    // 1 once the text changed after the opening filled it in, else 0.
    qint16 name_changed() const { return m_nameChanged; }
    // The key under which "保存" stores the name.
    QString nameKey() const { return m_session.currentWorkingImagePath(); }

protected:
    void closing() override;

private:
    void save();

    PictureBox *m_picture = nullptr;
    QLineEdit *m_text = nullptr;
    QPushButton *m_save = nullptr;
    PhotoSession m_session; // taken at opening
    QString m_storedName; // as read at opening, or as stored since
    qint16 m_nameChanged = 0;
};

} // namespace pictra
