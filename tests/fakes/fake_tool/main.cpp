// The fake Windows tool. Copied under a tool's name (reg, sc, sqlcmd,
// powershell, ...) into a folder first on the search path, it records how it
// was called and answers by the rules in its home folder, so the real process
// runner, quoting and output parsers are exercised without the real tools.
#include <cstdio>
#include <string>

#include "invocation.h"
#include "rules.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  auto inv = kb::fake_tool::CurrentInvocation(argc, argv);
  auto outcome = kb::fake_tool::Answer(inv);
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  // A runaway tool: output without end until the reader goes away.
  static const std::string chunk(64 * 1024, 'x');
  for (long long left = outcome.flood_bytes; left > 0; left -= static_cast<long long>(chunk.size()))
    if (std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 1;
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return outcome.exit_code;
}
