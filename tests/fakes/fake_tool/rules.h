// The rules a fake tool answers by (rules.json in its home folder) and the
// record of every call (calls.jsonl there).
#pragma once

#include <string>

#include "handlers.h"

namespace kb::fake_tool {

struct Outcome {
  int exit_code = 0;
  std::string out;
  std::string err;
  long long flood_bytes = 0;  // written to standard output after `out`, in chunks
};

// Finds the first rule that matches `inv` and carries it out; reads standard
// input into `inv` when the rule asks for it. No rule: exit 99 and a message.
Outcome Answer(Invocation& inv);

// Appends the call as one JSON line to calls.jsonl in the home folder.
void Record(const Invocation& inv, bool with_stdin);

}  // namespace kb::fake_tool
