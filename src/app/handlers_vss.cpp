// The shadow-copy writer commands: "vss_status" and "vss_writer_list".
#include <chrono>

#include "app/handlers.h"
#include "vss/provider.h"

namespace kb::app {
namespace {

struct VSSStatus {
  int Count = 0;
  bool Healthy = true;
  std::optional<std::vector<vss::WriterStatus>> Writers;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("count", &VSSStatus::Count), json::F("healthy", &VSSStatus::Healthy),
                           json::F("writers", &VSSStatus::Writers));
  }
};

}  // namespace

ipc::BackupCommandResult vssWritersResult(std::string_view commandType, vss::Provider& provider) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto writers = provider.ListWriters(ctx);
  cancel();
  if (!writers) return failResult(writers.error().Message());
  if (commandType == "vss_writer_list") return marshalResult(*writers, Error());
  VSSStatus status;
  status.Writers = std::move(*writers);
  if (status.Writers) {
    status.Count = static_cast<int>(status.Writers->size());
    for (const auto& w : *status.Writers) status.Healthy = status.Healthy && w.State == "stable";
  }
  return marshalResult(status, Error());
}

ipc::BackupCommandResult execVSS(CommandEnv& env) {
  auto provider = vss::NewProvider(vss::Config{true, 600, true});
  return vssWritersResult(env.commandType, *provider);
}

}  // namespace kb::app
