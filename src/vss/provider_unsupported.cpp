// Shadow copies exist only on Windows; elsewhere the provider says so, and the
// backup job goes on reading the live file system.
#include "vss/provider.h"

namespace kb::vss {
namespace {

Error Unsupported() { return Error::New("vss: shadow copies are not supported on this platform"); }

class UnsupportedProvider : public Provider {
 public:
  Result<VSSSession> CreateShadowCopy(const Context&, const std::vector<std::string>&) override {
    return Fail(Unsupported());
  }
  Result<std::string> GetShadowPath(const VSSSession&, const std::string&) override { return Fail(Unsupported()); }
  Result<std::optional<std::vector<WriterStatus>>> ListWriters(const Context&) override { return Fail(Unsupported()); }
  Error ReleaseShadowCopy(const VSSSession&) override { return Error(); }
};

}  // namespace

std::unique_ptr<Provider> NewProvider(const Config&) { return std::make_unique<UnsupportedProvider>(); }

}  // namespace kb::vss
