#include "app/backup_progress.h"

#include <gtest/gtest.h>

namespace kb::app {
namespace {

using std::chrono::milliseconds;

// A thousand files found and uploaded 10 ms apart: the first of each phase,
// one every 250 ms, the one reaching the total, and the ending go out.
TEST(ProgressThrottle, ThinsReportsToAFewASecond) {
  std::vector<ipc::BackupProgress> sent;
  Clock::time_point now{};
  ProgressThrottle t(
      "cmd-7", [&](const ipc::BackupProgress& p) { sent.push_back(p); }, milliseconds(250), [&] { return now; });
  for (int i = 1; i <= 1000; ++i, now += milliseconds(10)) t.Report({"scanning", i});
  for (int i = 1; i <= 1000; ++i, now += milliseconds(10)) t.Report({"uploading", i, 1000, i * 10LL, 10000});
  t.Finish("completed", 998, 9980);

  ASSERT_EQ(sent.size(), 40u + 41u + 1u);  // 10 s of each phase at 4 a second, the total, the end
  EXPECT_EQ(sent[0].Phase, "scanning");
  EXPECT_EQ(sent[0].Current, 1);
  EXPECT_EQ(sent[1].Current, 26);
  EXPECT_EQ(sent[40].Phase, "uploading");
  EXPECT_EQ(sent[40].Current, 1);
  const auto& reached = sent[80];
  EXPECT_EQ(reached.Current, 1000);
  EXPECT_EQ(reached.BytesDone, 10000);
  const auto& end = sent.back();
  EXPECT_EQ(
      json::Encode(end),
      R"({"commandId":"cmd-7","phase":"completed","current":998,"total":1000,"bytesDone":9980,"bytesTotal":10000})");

  // A job that found nothing still ends with one message.
  sent.clear();
  ProgressThrottle empty("c", [&](const ipc::BackupProgress& p) { sent.push_back(p); });
  empty.Finish("skipped", 0, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Encode(sent[0]), R"({"commandId":"c","phase":"skipped","current":0,"total":0})");
}

}  // namespace
}  // namespace kb::app
