#include "fakeplatform.h"

#include <QPrinter>

namespace pictra::test {

void FakePlatform::alert(QWidget *, const QString &text)
{
    shown.append({true, text});
    if (onShown)
        onShown(shown.last());
}

void FakePlatform::message(QWidget *, const QString &text)
{
    shown.append({false, text});
    if (onShown)
        onShown(shown.last());
}

bool FakePlatform::confirm(QWidget *, const QString &text)
{
    shown.append({false, text, true});
    if (onShown)
        onShown(shown.last());
    if (confirmAnswers.empty())
        return true;
    const bool ok = confirmAnswers.front();
    confirmAnswers.pop_front();
    return ok;
}

QStringList FakePlatform::texts() const
{
    QStringList out;
    for (const Shown &s : shown)
        out << s.text;
    return out;
}

std::optional<QString> FakePlatform::openPhotoFile(QWidget *, const QString &filter)
{
    ++fileDialogs;
    lastFilter = filter;
    if (fileAnswers.empty())
        return std::nullopt;
    const bool chosen = fileAnswers.front().has_value();
    const QString path = chosen ? *fileAnswers.front() : QString();
    fileAnswers.pop_front();
    if (!chosen)
        return std::nullopt;
    return path;
}

std::optional<QString> FakePlatform::chooseFolder(QWidget *, const QString &)
{
    if (folderAnswers.empty())
        return std::nullopt;
    const std::optional<QString> answer = folderAnswers.front();
    folderAnswers.pop_front();
    return answer;
}

std::optional<QColor> FakePlatform::chooseColour(QWidget *, const QColor &)
{
    ++colourDialogs;
    if (colourAnswers.empty())
        return std::nullopt;
    const std::optional<QColor> answer = colourAnswers.front();
    colourAnswers.pop_front();
    return answer;
}

bool FakePlatform::choosePrinter(QWidget *, QPrinter &printer)
{
    ++printerDialogs;
    if (printerAnswer)
        return printerAnswer(printer);
    if (cancelPrinter)
        return false;
    if (!pdfOutput.isEmpty()) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdfOutput);
    }
    return true;
}

FakePlatformGuard::FakePlatformGuard()
{
    auto fake = std::make_unique<FakePlatform>();
    m_fake = fake.get();
    m_previous = setPlatform(std::move(fake));
}

FakePlatformGuard::~FakePlatformGuard()
{
    setPlatform(std::move(m_previous));
}

} // namespace pictra::test
