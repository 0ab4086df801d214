/*
 * Runs a program on a pseudo-terminal and works out what its output would look like on screen.
 * RunOnTerminal forks, reads the terminal until it closes, then collects the exit code. Its raw
 * output can go to Screen, which replays it character by character and shares no state with it.
 */
#include "terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text/strings.h"

namespace kb::e2e {

TerminalRun RunOnTerminal(const std::string& exe, const std::vector<std::string>& args, const std::string& stdout_path,
                          int cols) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = 40;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return {};
  if (pid == 0) {
    if (!stdout_path.empty()) {
      int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
    }
    std::vector<char*> argv = {const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  char buf[4096];
  // Reading comes before waitpid: a child that filled the terminal's buffer would block and never
  // exit.
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child and its own children have closed the terminal
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> Screen(const std::string& out, size_t cols) {
  std::vector<std::string> lines(1);
  size_t col = 0;
  for (size_t i = 0; i < out.size();) {
    if (out.compare(i, 3, "\x1b[K") == 0) {
      std::string& l = lines.back();
      // Only text from the cursor on goes: "12345", a carriage return, "ab" and an erase leave
      // "ab".
      l.resize(std::min(l.size(), col));
      i += 3;
      continue;
    }
    size_t len;
    str::DecodeRune(out, i, len);
    std::string ch = out.substr(i, len);
    i += len;
    if (ch == "\r") {
      col = 0;
    } else if (ch == "\n") {
      lines.emplace_back();
      col = 0;
    } else {
      // The wrap waits for the next character: with 120 columns, 120 characters followed by a
      // carriage return stay on one line.
      if (col == cols) {  // the cursor passed the edge: the text goes on below
        lines.emplace_back();
        col = 0;
      }
      std::string& l = lines.back();
      while (l.size() < col) l += ' ';
      if (col == l.size()) {
        l += ch;
      } else {
        l.replace(col, 1, ch);  // ASCII cells are enough here
      }
      ++col;
    }
  }
  return lines;
}

}  // namespace kb::e2e
