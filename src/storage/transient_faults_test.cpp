// Every object-store provider through a proxy that makes the first requests of
// each object fail: S3 on s3rver, Azure on azurite, GCS and B2 on the fakes.
// Below the retry budget every transfer completes and reads back byte for
// byte (through third-party clients too); beyond it the error is clear
// and nothing partial is left.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/crypto/crypto.h"
#include "core/text/strings.h"
#include "fault_proxy.h"
#include "fault_services.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

using fakes::FaultProxy;
using Fault = FaultProxy::Fault;

using fakes::FaultService;
using fakes::kFaultPart;

class TransientFaults : public testing::ScratchTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    svc_ = fakes::MakeFaultService(GetParam());
    if (svc_.upstream.empty()) GTEST_SKIP() << GetParam() << " is not running here (see README: emulators)";
    proxy_ = std::make_unique<FaultProxy>(svc_.upstream);
    proxy_->SetBusyAnswer(svc_.busy);
    proxy_->SetStall(std::chrono::milliseconds(100));
    ::setenv("KAVRIN_HTTP_STALL_MS", "400", 1);  // the clients made from now on give up on a stall soon
    prefix_ = "t-" + crypto::RandomHex(4) + "/";
    small_ = At("small.txt");
    Write(small_, "a small object\n");
    large_ = At("large.bin");
    std::string data(static_cast<size_t>(2 * svc_.part + 7), '\0');  // three parts
    ASSERT_TRUE(crypto::RandomBytes(data.data(), data.size()).ok());
    Write(large_, data);
  }
  FaultService svc_;
  std::unique_ptr<FaultProxy> proxy_;
  std::string prefix_, small_, large_;
};

// Faults within the budget: everything completes, nothing is stored twice or torn.
TEST_P(TransientFaults, BelowTheBudgetEveryTransferCompletes) {
  struct Case {
    const char* name;
    Fault fault;
    int n;
    int stall_ms = 100;  // how long the proxy stalls at most
  } cases[] = {
      {"busy twice", Fault::Busy, 2},
      {"reset twice", Fault::Reset, 2},
      {"stalled, then dropped", Fault::Stall, 1},
      {"answer lost twice", Fault::LostAnswer, 2},
      {"kept-alive connection closed twice", Fault::KeptAliveClose, 2},
      {"closed after the request body twice", Fault::CloseAfterBody, 2},
      {"reset mid-upload body twice", Fault::ResetMidUpload, 2},
      {"reset mid-download body twice", Fault::CutBody, 2},
      {"reply cut short twice", Fault::ShortReply, 2},
      {"stalled past the stall time-out", Fault::Stall, 1, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->SetStall(std::chrono::milliseconds(c.stall_ms));
    auto p = svc_.make(proxy_->URL(), false);
    std::string base = prefix_ + std::to_string(&c - cases) + "/";
    // The work is done but its answer lost or torn.
    bool lost = c.fault == Fault::LostAnswer || c.fault == Fault::CutBody || c.fault == Fault::ShortReply;
    // s3rver's ETag of a completed multipart upload is not S3's, so a lost
    // completion answer cannot be recognised there: S3 keeps that one.
    bool s3_lost = GetParam() == "s3" && lost;
    proxy_->Arm(c.fault, c.n, "", s3_lost ? "?uploadId=" : "");
    size_t open_before = svc_.open_uploads ? svc_.open_uploads() : 0;
    // The session starts whose answers were lost (a start's answer has no body to cut).
    if (c.fault == Fault::LostAnswer && GetParam() == "gcs") open_before += static_cast<size_t>(c.n);
    Error e = p->Upload(Context::Background(), small_, base + "small.txt");
    ASSERT_TRUE(e.ok()) << e.Message();
    e = p->Upload(Context::Background(), large_, base + "large.bin");
    ASSERT_TRUE(e.ok()) << e.Message();
    auto listed = p->List(Context::Background(), base);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{base + "large.bin", base + "small.txt"}));
    e = p->Download(Context::Background(), base + "large.bin", At("out/large.bin"));
    ASSERT_TRUE(e.ok()) << e.Message();
    e = p->Download(Context::Background(), base + "small.txt", At("out/small.txt"));
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_TRUE(Read(At("out/large.bin")) == Read(large_));
    EXPECT_EQ(Read(At("out/small.txt")), Read(small_));
    // A third-party client copies both too (once: they are slow to start).
    if (svc_.copy_out && &c == &cases[0]) {
      svc_.copy_out(*p, base, At("copy"));
      EXPECT_TRUE(Read(At("copy/large.bin")) == Read(large_));
      EXPECT_EQ(Read(At("copy/small.txt")), Read(small_));
    }
    e = p->Delete(Context::Background(), base + "small.txt");
    ASSERT_TRUE(e.ok()) << e.Message();
    // A kept-alive close meets only the requests that found a connection open.
    if (c.fault == Fault::KeptAliveClose) {
      EXPECT_GE(proxy_->CurrentStats().faults, 3) << "the faults reached the provider";
    } else {
      EXPECT_GE(proxy_->CurrentStats().faults, 5 * c.n) << "the faults reached the provider";
      // A part is retried alone (the client sends one again by itself when
      // it met a closed kept-alive connection: once more per fault at most).
      bool answer_kept = c.fault == Fault::CutBody || c.fault == Fault::ShortReply;  // a part's empty answer is whole
      if (GetParam() == "s3" && !answer_kept) {
        EXPECT_GE(proxy_->Requests("partNumber=2"), c.n + 1);
        EXPECT_LE(proxy_->Requests("partNumber=2"), 2 * c.n + 1);
      }
    }
    if (c.stall_ms > 1000) {
      EXPECT_GE(proxy_->CurrentStats().stalls_given_up, 5) << "the client's stall time-out ended them";
    }
    // A lost answer to a B2 large file's start is found by name and
    // cancelled. A GCS session whose start answer was lost cannot be found
    // (its address was in that answer): it holds no data and the service
    // ends it a week later.
    if (svc_.open_uploads) {
      EXPECT_EQ(svc_.open_uploads(), open_before);
    }
  }
}

// Faults beyond the budget: a clear error that counts the attempts, and
// nothing partial on either side.
TEST_P(TransientFaults, BeyondTheBudgetNothingPartialIsLeft) {
  auto p = svc_.make(proxy_->URL(), false);
  const std::string key = prefix_ + "large.bin";
  ASSERT_TRUE(p->Upload(Context::Background(), small_, key).ok());  // an older version, which must survive
  // Every part, block or chunk is refused; the first ones get through.
  std::string part_marker = GetParam() == "s3"      ? "partNumber=2"
                            : GetParam() == "azure" ? "comp=block&"
                            : GetParam() == "gcs"   ? "PUT /upload/"
                                                    : " 2";  // B2 part number 2
  proxy_->Arm(Fault::Busy, 100, part_marker);
  Error e = p->Upload(Context::Background(), large_, key);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(str::Contains(e.Message(), " (after 3 attempts)")) << e.Message();
  // The failing part had its three attempts; GCS asked once more where to go on from.
  EXPECT_EQ(proxy_->Requests(part_marker), GetParam() == "gcs" ? 4 : 3) << e.Message();
  // The unfinished upload is ended on the service: an S3 multipart upload is
  // aborted (s3rver cannot list open ones), the others are counted below.
  if (GetParam() == "s3") {
    EXPECT_EQ(proxy_->Requests("DELETE /kb-test/" + key + "?uploadId="), 1);
  }
  proxy_->Disarm();
  ASSERT_TRUE(p->Download(Context::Background(), key, At("out/k")).ok());
  EXPECT_EQ(Read(At("out/k")), Read(small_)) << "the object is as it was";
  if (svc_.open_uploads) {
    EXPECT_EQ(svc_.open_uploads(), 0u);
  }

  // Downloads: the old local file stays and no temporary is left.
  proxy_->Arm(Fault::Reset, 100, "GET ");
  Write(At("out/k"), "local");
  e = p->Download(Context::Background(), key, At("out/k"));
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(str::Contains(e.Message(), "(after 3 attempts)")) << e.Message();
  EXPECT_EQ(Read(At("out/k")), "local");
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{"k"});
}

// Content streamed to a sink (S3 and Azure): a body broken off half-way,
// in the first answer or in any range, still gives every byte once and in
// order; a range that fails for good fails the download, and a download to a
// file then leaves the old file and no temporary.
TEST_P(TransientFaults, StreamedContentSurvivesBrokenBodies) {
  if (GetParam() != "s3" && GetParam() != "azure") GTEST_SKIP() << GetParam() << " streams through a file";
  auto p = svc_.make(proxy_->URL(), false);
  ASSERT_TRUE(p->Upload(Context::Background(), small_, prefix_ + "small.txt").ok());
  ASSERT_TRUE(p->Upload(Context::Background(), large_, prefix_ + "large.bin").ok());
  auto streamed = [&](const std::string& key, std::string& got) {
    got.clear();
    return p->DownloadTo(Context::Background(), key, [&](const char* d, size_t n) {
      got.append(d, n);
      return Error();
    });
  };
  std::string got;
  proxy_->Arm(Fault::CutBody, 1);
  for (const char* name : {"small.txt", "large.bin"}) {
    SCOPED_TRACE(name);
    Error e = streamed(prefix_ + name, got);
    ASSERT_TRUE(e.ok()) << e.Message();
    EXPECT_TRUE(got == Read(At(name)));
  }
  EXPECT_GE(proxy_->Requests("bytes="), 3) << "the large object came in ranges";
  EXPECT_GE(proxy_->CurrentStats().faults, 5);

  proxy_->Arm(Fault::CutBody, 100, "bytes=");  // the first answer comes, no range does
  Error e = streamed(prefix_ + "large.bin", got);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(str::Contains(e.Message(), "(after 3 attempts)")) << e.Message();
  Write(At("out/k"), "local");
  e = p->Download(Context::Background(), prefix_ + "large.bin", At("out/k"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(Read(At("out/k")), "local");
  EXPECT_EQ(Tree(At("out")), std::vector<std::string>{"k"});
  proxy_->Disarm();
  ASSERT_TRUE(p->Download(Context::Background(), prefix_ + "large.bin", At("out/k")).ok());
  EXPECT_TRUE(Read(At("out/k")) == Read(large_));
}

// A refusal is final: a wrong key costs one request, not three.
TEST_P(TransientFaults, AWrongKeyIsNotRetried) {
  auto p = svc_.make(proxy_->URL(), true);
  Error e = p->Upload(Context::Background(), small_, prefix_ + "x");
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(str::Contains(e.Message(), "attempts")) << e.Message();
  EXPECT_EQ(proxy_->CurrentStats().requests, 1) << e.Message();
}

INSTANTIATE_TEST_SUITE_P(Services, TransientFaults, ::testing::Values("s3", "azure", "gcs", "b2"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kb::storage
