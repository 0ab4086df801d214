/*
 * Proves the forwarding by comparing texts: a fake target turns a call's name and its text or
 * number arguments into a line, keeps it in a list and, where the call can fail, returns an error
 * that quotes it. The test makes the calls through the wrapper, then checks the errors for the way
 * back and the list for the way in. A cancelled context serves as the marker that the caller's own
 * context arrived.
 */
#include "storage/forwarding.h"

#include <gtest/gtest.h>

#include "storage/file_io.h"
#include "storage/test_util.h"

namespace kb::storage {
namespace {

// Overrides every call and notes which arrived, with the caller's (stopped)
// context or not; each operation answers with an error of its own.
class Recorder : public BackupProvider {
 public:
  Error Delete(const Context& ctx, const std::string& key) override { return Note(ctx, "Delete " + key); }
  Error Download(const Context& ctx, const std::string& key, const std::string& local_path) override {
    return Note(ctx, "Download " + key + " " + local_path);
  }
  Result<std::vector<std::string>> List(const Context& ctx, const std::string& prefix) override {
    return Fail(Note(ctx, "List " + prefix));
  }
  Error Upload(const Context& ctx, const std::string& local_path, const std::string& key) override {
    return Note(ctx, "Upload " + local_path + " " + key);
  }
  Result<UploadedContent> UploadDigest(const Context& ctx, const std::string& local_path, const std::string& key,
                                       Placement placement) override {
    // The placement is spelled out, so a wrapper that passed on another one would fail the
    // comparison.
    return Fail(Note(ctx, "UploadDigest " + local_path + " " + key +
                              (placement == Placement::Unpublished ? " unpublished" : " replace")));
  }
  // The two hints differ, 5 and 6, so a mix-up between them shows.
  int UploadConcurrency() const override { return 5; }
  int DownloadConcurrency() const override { return 6; }
  Error DownloadTo(const Context& ctx, const std::string& key, const ContentSink&) override {
    return Note(ctx, "DownloadTo " + key);
  }
  Error DownloadInto(const Context& ctx, const std::string& key, ReplacementFile&, const ContentSink&) override {
    return Note(ctx, "DownloadInto " + key);
  }
  Error DownloadSizedTo(const Context& ctx, const std::string& key, int64_t expected_size,
                        const ContentSink&) override {
    return Note(ctx, "DownloadSizedTo " + key + " " + std::to_string(expected_size));
  }
  Error DownloadSizedInto(const Context& ctx, const std::string& key, int64_t expected_size, ReplacementFile&,
                          const ContentSink&) override {
    return Note(ctx, "DownloadSizedInto " + key + " " + std::to_string(expected_size));
  }
  Result<std::vector<std::string>> ListChildren(const Context& ctx, const std::string& prefix) override {
    return Fail(Note(ctx, "ListChildren " + prefix));
  }
  bool SupportsServerSideEncryption() const override { return true; }
  // Has neither a context nor a result, so it writes to the list itself instead of through Note.
  void SetServerSideEncryption(const std::string& mode, const std::string& key_id) override {
    calls.push_back("SetServerSideEncryption " + mode + " " + key_id);
  }
  std::string LocalFolder() const override { return "/the/folder"; }

  // A stopped context gives the plain text. A running one, such as a fresh background context put
  // in by mistake, is listed as "Delete k without the caller's context" and fails the comparison
  // of the lists; the returned error stays the same.
  Error Note(const Context& ctx, const std::string& call) {
    calls.push_back(ctx.Done() ? call : call + " without the caller's context");
    return Error::New("answer to " + call);
  }
  std::vector<std::string> calls;
};

class ForwardingTest : public testing::ScratchTest {};

// Every call, the ones with defaults included, reaches the target as it was
// made, and the target's answer comes back: a wrapper keeps every capability.
TEST_F(ForwardingTest, HandsEveryCallToItsTargetUnchanged) {
  auto target = std::make_shared<Recorder>();
  ForwardingProvider p(target);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Stopped before the first call, since Note takes Done() as proof of the caller's context.
  cancel();
  auto out = ReplacementFile::Create(At("out")).value();
  auto sink = [](const char*, size_t) { return Error(); };
  // Braced lists are evaluated from left to right, so the calls run in the order written and the
  // recorded list can be compared in that order. DownloadSizedInto gets nullptr as its check,
  // which must get through too.
  const std::vector<std::pair<Error, std::string>> answers = {
      {p.Delete(ctx, "k"), "Delete k"},
      {p.Download(ctx, "k", "local"), "Download k local"},
      {p.List(ctx, "pre/").error(), "List pre/"},
      {p.Upload(ctx, "local", "k"), "Upload local k"},
      {p.UploadDigest(ctx, "local", "k", Placement::Unpublished).error(), "UploadDigest local k unpublished"},
      {p.DownloadTo(ctx, "k", sink), "DownloadTo k"},
      {p.DownloadInto(ctx, "k", *out, sink), "DownloadInto k"},
      {p.DownloadSizedTo(ctx, "k", 12, sink), "DownloadSizedTo k 12"},
      {p.DownloadSizedInto(ctx, "k", 13, *out, nullptr), "DownloadSizedInto k 13"},
      {p.ListChildren(ctx, "pre/").error(), "ListChildren pre/"},
  };
  // Gives no answer to compare, so it stays out of the table and its line is added to `want` last.
  p.SetServerSideEncryption("aws:kms", "key-1");
  std::vector<std::string> want;
  for (const auto& [err, call] : answers) {
    EXPECT_EQ(err.Message(), "answer to " + call);
    want.push_back(call);
  }
  want.push_back("SetServerSideEncryption aws:kms key-1");
  // Comparing the whole lists also catches a call made twice or one operation served through
  // another.
  EXPECT_EQ(target->calls, want);
  EXPECT_EQ(p.UploadConcurrency(), 5);
  EXPECT_EQ(p.DownloadConcurrency(), 6);
  EXPECT_TRUE(p.SupportsServerSideEncryption());
  EXPECT_EQ(p.LocalFolder(), "/the/folder");
  EXPECT_EQ(&p.Target(), target.get());
}

}  // namespace
}  // namespace kb::storage
