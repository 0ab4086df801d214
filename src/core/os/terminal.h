// Whether an output is a terminal that can show a line redrawn in place.
#pragma once

namespace kb::sys {

// Whether `fd` (1 or 2) is a terminal that takes the escape codes of a line
// redrawn in place ("\r", erase to end of line); on Windows this turns the
// console's escape-code processing on, and answers false where it cannot.
bool LiveTerminal(int fd);

}  // namespace kb::sys
