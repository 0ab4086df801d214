// POSIX has no registry: every key fails to open.
#include "core/os/registry.h"

namespace kb::reg {
namespace {

class NoRegistry : public Reader {
 public:
  Result<std::unique_ptr<Key>> OpenLocalMachine(const std::string&) override { return Fail(kRegistryUnavailable); }
};

}  // namespace

Reader& SystemReader() {
  static NoRegistry reader;
  return reader;
}

}  // namespace kb::reg
