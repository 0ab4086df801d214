// POSIX has no access-control lists to apply: file modes protect the files.
#include "core/os/dacl.h"

namespace kb::dacl {

Error ApplyWindowsDACL(const std::string&, const std::string&) { return Error(); }

Error GrantModify(const std::string&, const std::string&) { return Error(); }

}  // namespace kb::dacl
