/*
 * Pins the text that results and payloads turn into. Summaries are compared after FormatSummary,
 * so these cases cover both the reading of the JSON and its wording on screen.
 */
#include "command_text.h"

#include <gtest/gtest.h>

namespace kb::sim {
namespace {

using std::chrono::milliseconds;

TEST(CommandText, SummaryOfAResult) {
  auto run = SummarizeResult(
      "backup_run",
      R"({"commandId":"c","success":true,"stdout":"{\"ID\":\"j\",\"Status\":\"completed\",\"FilesBackedUp\":3,\"BytesBackedUp\":2048}","stderr":"","durationMs":5})",
      std::chrono::seconds(2));
  // 2048 bytes over 2 seconds give the 1.0 KiB/s. The keys here are capitalised, while the verify
  // case below starts them in lower case; both must match.
  EXPECT_EQ(console::FormatSummary(run), "backup_run completed: 3 files, 2.0 KiB in 2.0s (1.0 KiB/s)");
  auto left_out = SummarizeResult(
      "backup_run",
      R"({"commandId":"c","success":true,"stdout":"{\"Status\":\"completed\",\"FilesBackedUp\":3,\"BytesBackedUp\":2048,\"FilesFailed\":1}","stderr":"","durationMs":5,"listsOmitted":true})",
      std::chrono::seconds(2));
  EXPECT_EQ(console::FormatSummary(left_out),
            "backup_run completed: 3 files, 1 failed, 2.0 KiB in 2.0s (1.0 KiB/s); lists left out of the answer");
  auto verify = SummarizeResult(
      "backup_verify",
      R"({"success":true,"stdout":"{\"status\":\"partial\",\"filesVerified\":4,\"filesFailed\":2,\"sizeBytes\":0}"})",
      std::chrono::seconds(1));
  // No size is shown because sizeBytes does not start with "bytes", so the byte count stays at -1.
  EXPECT_EQ(console::FormatSummary(verify), "backup_verify partial: 4 files, 2 failed in 1.0s");
  auto failed = SummarizeResult("vss_status", R"({"commandId":"c","success":false,"stdout":"","stderr":"vss: x"})",
                                milliseconds(5));
  // An empty stdout gives no counts, and the status comes from the success flag alone.
  EXPECT_EQ(console::FormatSummary(failed), "vss_status failed in 5ms");
}

TEST(CommandText, ProgressIsRequestedOnlyWhenNotSaid) {
  EXPECT_EQ(WithProgressRequested("null"), R"({"progress":true})");
  EXPECT_EQ(WithProgressRequested("{}"), R"({"progress":true})");
  EXPECT_EQ(WithProgressRequested(R"( {"storageEncryption":{"mode":"x"}})"),
            R"( {"progress":true,"storageEncryption":{"mode":"x"}})");
  // A key in other case counts as said, even with the value false.
  EXPECT_EQ(WithProgressRequested(R"({"Progress":false})"), R"({"Progress":false})");
  EXPECT_EQ(WithProgressRequested("[1]"), "[1]");
}

}  // namespace
}  // namespace kb::sim
