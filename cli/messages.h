#pragma once

#include <QString>

class QCommandLineParser;

namespace pictra::cli {

// Command-line messages are Japanese when the locale for messages (LC_ALL, then
// LC_MESSAGES, then LANG) is Japanese, and English otherwise. The windows are always
// Japanese.
bool japaneseMessages();

// ja or en, by the locale for messages. Both are UTF-8.
QString text(const char *ja, const char *en);

// Why parser refused the options, in the language of the messages.
QString parserProblem(const QCommandLineParser &parser);

// A failure's reason from the imaging and print code in the language of the messages:
// the reasons those give in one language are put in the other where known; an unknown
// reason is passed on as it is.
QString reasonText(const QString &reason);

} // namespace pictra::cli
