#pragma once

#include <QUrl>

#include "app/platform.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

namespace pictra::test {

// Records every message in order and answers dialogs without blocking.
class FakePlatform : public Platform
{
public:
    struct Shown
    {
        bool beep = false; // alert (beep and box) or plain message
        QString text;
        bool question = false; // OK / キャンセル
        bool operator==(const Shown &o) const { return beep == o.beep && text == o.text && question == o.question; }
    };

    void alert(QWidget *parent, const QString &text) override;
    void message(QWidget *parent, const QString &text) override;
    bool confirm(QWidget *parent, const QString &text) override;
    std::optional<QString> openPhotoFile(QWidget *parent, const QString &filter) override;
    std::optional<QString> chooseFolder(QWidget *parent, const QString &start) override;
    bool choosePrinter(QWidget *parent, QPrinter &printer) override;
    bool openDocument(const QUrl &url) override
    {
        openedDocuments << url;
        return true;
    }
    std::optional<QColor> chooseColour(QWidget *parent, const QColor &initial) override;

    // Documents handed to the desktop, in order.
    QList<QUrl> openedDocuments;
    // Everything shown, in order.
    QList<Shown> shown;
    QStringList texts() const;
    void clear() { shown.clear(); }
    // Runs while a message is "on screen" (the box would block there).
    std::function<void(const Shown &)> onShown;

    // Answers of the OK / キャンセル questions, first queued first; an empty queue answers OK.
    std::deque<bool> confirmAnswers;

    // Answers of the file dialog, first queued first; an empty queue answers "cancelled".
    std::deque<std::optional<QString>> fileAnswers;
    QString lastFilter;
    // Answers of the folder dialog, the same way.
    std::deque<std::optional<QString>> folderAnswers;
    int fileDialogs = 0;

    // The printer dialog: when pdfOutput is set the printer is pointed at that PDF file
    // and the dialog is accepted; cancelPrinter answers "cancelled".
    QString pdfOutput;
    bool cancelPrinter = false;
    std::function<bool(QPrinter &)> printerAnswer; // overrides the two above when set
    int printerDialogs = 0;

    // Answers of the colour dialog, first queued first; an empty queue answers "cancelled".
    std::deque<std::optional<QColor>> colourAnswers;
    int colourDialogs = 0;
};

// Installs a FakePlatform for the life of the guard and restores the previous one.
class FakePlatformGuard
{
public:
    FakePlatformGuard();
    ~FakePlatformGuard();
    FakePlatform &operator*() { return *m_fake; }
    FakePlatform *operator->() { return m_fake; }
    FakePlatform *get() { return m_fake; }

private:
    FakePlatform *m_fake;
    std::unique_ptr<Platform> m_previous;
};

} // namespace pictra::test
