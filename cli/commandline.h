#pragma once

#include <optional>

namespace pictra::cli {

// Runs the command-line mode that argv names to its end and gives its exit status;
// nothing when argv names none (the program then opens its windows). Called before any
// application object exists.
std::optional<int> run(int argc, char *argv[]);

} // namespace pictra::cli
