// Decodes arbitrary text as the recovery server's bootstrap reply, in each of
// its forms, and takes a decoded one through what the recovery does with it:
// validation, the storage settings and target paths, the storage provider and
// the download request. A decoded record must re-encode to text that decodes
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bmr/download_provider.h"
#include "bmr/session.h"
#include "bmr/target_provider.h"
#include "core/text/json_read.h"
#include "core/text/json_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kb::bmr::ServerErrorText(text);
  (void)kb::bmr::DecodeCanonicalBootstrap(text);
  auto b = kb::bmr::DecodeBootstrapResponse(text);
  if (!b) return 0;

  std::string again = kb::json::Encode(*b);
  kb::bmr::BootstrapResponse second;
  if (!kb::json::Decode(again, second).ok()) std::abort();
  if (kb::json::Encode(second) != again) std::abort();
  // A reply that was accepted stays valid.
  if (!kb::bmr::ValidateBootstrapResponse(&*b).ok()) std::abort();

  kb::bmr::ConfigMap target = kb::bmr::RecoveryTargetConfig(*b);
  (void)kb::bmr::TargetPathsFromConfig(b->TargetConfig);
  (void)kb::bmr::BytesFromConfig(target, {"credentialsJson", "credentials"});
  // The providers only keep their settings until first used.
  (void)kb::bmr::ProviderFromAuthenticatedConfig(target);
  if (b->Download) {
    for (const char* remote : {"snapshots/s1/manifest.json", "../../etc/passwd", "C:\\Windows\\x"})
      (void)kb::bmr::BuildDownloadRequest(*b->Download, "https://127.0.0.1:9", "token", remote);
  }
  return 0;
}
