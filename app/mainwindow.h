#pragma once

#include "app/navigator.h"

#include <QString>
#include <QStringList>

class QLineEdit;
class QPushButton;

namespace pictra {

class Label;
class PictureBox;

// The main window: the working image, the stored name and the source path of the
// current photo, and "設定", "印刷", "？", "終了". Every opening re-reads what it shows.
class MainWindow : public AppWindow, public MainWindowInterface
{
    Q_OBJECT
public:
    explicit MainWindow(const OpenArgs &args, QWidget *parent = nullptr);

    // The name line's whole text (the line shows what fits of it).
    QString nameLine() const { return m_name; }
    void setNameLine(const QString &text) override;

    // Derives the working image path from the store and shows that picture.
    void refreshMainPhoto();

    // Text of the message shown when the photo folders cannot be created.
    static QString folderFailureText(const QStringList &paths);

protected:
    void closing() override;
    void changeEvent(QEvent *event) override;

private:
    void createControls();
    void createFolders();
    void startUp(const OpenArgs &args);

    void printClicked();
    void setUpClicked();
    void helpClicked();
    void exitClicked();

    PictureBox *m_picture = nullptr;
    Label *m_nameLine = nullptr;
    QLineEdit *m_source = nullptr;
    QPushButton *m_setUp = nullptr;
    QPushButton *m_print = nullptr;
    QPushButton *m_exit = nullptr;
    QPushButton *m_help = nullptr;
    QString m_name;
    PhotoSession m_session; // as stored at opening
};

} // namespace pictra
