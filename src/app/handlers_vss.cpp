// The shadow-copy writer commands: "vss_status" and "vss_writer_list".
#include <chrono>

#include "app/handlers.h"
#include "vss/provider.h"

namespace kb::app {
namespace {

struct VSSStatus {
  int Count = 0;
  bool Healthy = true;
  // An empty optional is sent as null and an empty list as [], so the reader can tell "no list"
  // from "no writers". Count is 0 and Healthy is true in both cases.
  std::optional<std::vector<vss::WriterStatus>> Writers;
  static constexpr auto Fields() {
    return std::make_tuple(json::F("count", &VSSStatus::Count), json::F("healthy", &VSSStatus::Healthy),
                           json::F("writers", &VSSStatus::Writers));
  }
};

}  // namespace

ipc::BackupCommandResult VssWritersResult(std::string_view command_type, vss::Provider& provider) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto writers = provider.ListWriters(ctx);
  // Only the listing uses ctx, so it is cancelled here, before the early returns for a failure and
  // for the plain list.
  cancel();
  if (!writers) return FailResult(writers.error().Message());
  if (command_type == "vss_writer_list") return MarshalResult(*writers, Error());
  VSSStatus status;
  status.Writers = std::move(*writers);
  if (status.Writers) {
    status.Count = static_cast<int>(status.Writers->size());
    // A single state other than exactly "stable" turns Healthy false, and later writers cannot
    // turn it back.
    for (const auto& w : *status.Writers) status.Healthy = status.Healthy && w.State == "stable";
  }
  return MarshalResult(status, Error());
}

ipc::BackupCommandResult ExecVSS(CommandEnv& env) {
  auto provider = vss::NewProvider(vss::Config{true, 600, true});
  return VssWritersResult(env.commandType, *provider);
}

}  // namespace kb::app
