// How the fake tool was called: its name, its arguments in UTF-8 and the
// folder it takes its rules from.
#pragma once

#include <string>

#include "handlers.h"

namespace kb::fake_tool {

// The invocation of this process. `argv` serves on POSIX; Windows reads the
// wide command line so that non-ASCII arguments survive.
Invocation CurrentInvocation(int argc, char** argv);

// Reads all of standard input.
std::string ReadAllStdin();

}  // namespace kb::fake_tool
