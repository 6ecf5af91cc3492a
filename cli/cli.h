#pragma once

#include <QStringList>
#include <QTextStream>

#include <optional>

namespace pictra::cli {

// The command-line modes. Each runs without a window or a display: it reads its options,
// does its work, reports problems on err and gives the process's exit status.
//
// run() is called by main() before any window exists: when the arguments name a mode it
// starts a display-less application, runs the mode and returns its status; otherwise
// nullopt, and the windows start as usual.
std::optional<int> run(int argc, char *argv[]);

// The usage: one line for the windows and one for each mode, each with what it does,
// in the language of the messages.
QString usageText();

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1; // the work could not be done
inline constexpr int kBadUsage = 2; // the options were wrong

// --store-sheet L|2L --dpi 300|350 --copies A=2,E=4 [--title TITLE] --out FILE.jpg:
// a convenience-store sheet of the size images stored for TITLE (the current photo when
// not given). args are the arguments after the program name. Nothing is written unless
// the whole sheet is.
int storeSheetCommand(const QStringList &args, QTextStream &err);

} // namespace pictra::cli
