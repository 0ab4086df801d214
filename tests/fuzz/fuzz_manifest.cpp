// Decodes arbitrary text as a snapshot manifest and as a restore's resume
// state, the two records read back from storage and disk. A decoded record
// must re-encode to text that decodes to the same record, and the paths a
// manifest names must go through the restore's placement and containment
// rules without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "backup/restore_paths.h"
#include "backup/resume_state.h"
#include "backup/snapshot.h"
#include "core/text/json_read.h"
#include "core/text/json_record.h"
#include "core/text/strings.h"

template <class T>
static bool RoundTrip(std::string_view text, T& first) {
  if (!kb::json::Decode(text, first).ok()) return false;
  std::string again = kb::json::Encode(first);
  T second;
  if (!kb::json::Decode(again, second).ok()) std::abort();
  if (kb::json::Encode(second) != again) std::abort();
  return true;
}

// A destination the containment check lets through lies below the root.
template <class F>
static void Place(std::string_view root, std::string_view source) {
  std::string dest = kb::backup::DestinationUnder<F>(root, source);
  if (!kb::backup::InsideRoot<F>(root, dest)) return;
  std::string clean = F::Clean(dest), clean_root = F::Clean(root);
  if constexpr (std::is_same_v<F, kb::path::Windows>) {  // Windows names compare without regard to case
    clean = kb::str::ToLower(clean);
    clean_root = kb::str::ToLower(clean_root);
  }
  if (clean != clean_root && !clean.starts_with(clean_root + F::kSeparator)) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kb::backup::Snapshot snap;
  if (RoundTrip(text, snap)) {
    for (const auto& f : snap.files) {
      Place<kb::path::Posix>("/restore-root", f.sourcePath);
      Place<kb::path::Windows>("C:\\restore-root", f.sourcePath);
      // A staging file name never leaves its folder.
      std::string staged = kb::backup::SanitizeFileName(f.backupPath);
      if (staged.find('/') != std::string::npos || staged.find('\\') != std::string::npos) std::abort();
    }
    (void)kb::backup::RestoreStagingDir(snap.id, "/restore-root", std::nullopt);
  }
  // The decoder the listing and restore use (it reads the first value and
  // leaves what follows alone).
  (void)kb::backup::DecodeSnapshotManifest(text);
  kb::backup::ResumeState state;
  RoundTrip(text, state);
  return 0;
}
