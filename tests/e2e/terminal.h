// What an operator sees in a terminal: an executable run on a pseudo-terminal
// (POSIX), its output replayed on a model screen.
#pragma once

#include <string>
#include <vector>

namespace kb::e2e {

struct TerminalRun {
  int exit_code = -1;
  std::string output;  // everything written to the terminal, escape codes and all
};

// Runs `exe` with `args` on a pseudo-terminal `cols` columns wide. Standard
// output goes to `stdout_path` (as an operator would redirect it), or to the
// terminal too when empty; standard error goes to the terminal.
TerminalRun RunOnTerminal(const std::string& exe, const std::vector<std::string>& args, const std::string& stdout_path,
                          int cols = 120);

// The screen left by `out` on a terminal `cols` wide: carriage return, line
// feed, erase to end of line, and wrapping at the right edge.
std::vector<std::string> Screen(const std::string& out, size_t cols);

}  // namespace kb::e2e
