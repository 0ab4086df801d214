#include "storage/ranged_download.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.h"

namespace kb::storage {
namespace {

// The whole of `s` as a non-negative number.
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  constexpr std::string_view kUnit = "bytes ";
  if (!v.starts_with(kUnit)) return std::nullopt;
  v.remove_prefix(kUnit.size());
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto first = Number(v.substr(0, dash));
  auto last = Number(v.substr(dash + 1, slash - dash - 1));
  auto total = Number(v.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string RangeSpec(int64_t offset, int64_t n) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + n - 1);
}

Result<std::unique_ptr<RangeWriter>> RangeWriter::Open(const std::string& path, int64_t offset) {
  std::unique_ptr<RangeWriter> w(new RangeWriter(path, offset));
  // in|out: the file is opened as it is, never truncated.
  w->out_.open(fs::FsPath(path), std::ios::in | std::ios::out | std::ios::binary);
  if (!w->out_) return Fail("open " + path + ": cannot write the destination file");
  w->Restart();
  if (!w->out_) return Fail("seek " + path + ": cannot write the destination file");
  return w;
}

void RangeWriter::Restart() {
  out_.clear();
  out_.seekp(static_cast<std::streamoff>(offset_));
  written_ = 0;
}

Error RangeWriter::Write(const char* data, size_t n) {
  if (!out_.write(data, static_cast<std::streamsize>(n))) return Error::New("write " + path_ + ": write failed");
  written_ += static_cast<int64_t>(n);
  return Error();
}

Error RangeWriter::Close() {
  out_.close();
  if (out_.fail()) return Error::New("write " + path_ + ": close failed");
  return Error();
}

Error CheckRangeAnswer(const http::Response& resp, int64_t offset, int64_t n, int64_t total) {
  if (resp.status != 206) return Error::New("range request answered with status " + std::to_string(resp.status));
  std::string header = resp.Header("Content-Range");
  auto range = ParseContentRange(header);
  if (!range || range->first != offset || range->last != offset + n - 1 || range->total != total)
    return Error::New("range request answered with the range \"" + header + "\", not " + RangeSpec(offset, n) + "/" +
                      std::to_string(total));
  return Error();
}

Error FetchRanges(const Context& ctx, const std::string& path, int64_t from, int64_t total, const RangedOptions& opts,
                  const RangeFetcher& fetch) {
  const int64_t rest = std::max<int64_t>(total - from, 0);
  const int64_t conc = std::max(opts.concurrency, 1);
  const int64_t part =
      std::clamp((rest + conc - 1) / conc, std::max<int64_t>(opts.min_range, 1), std::max<int64_t>(opts.max_range, 1));
  const int64_t parts = (rest + part - 1) / part;
  auto [work_ctx, stop] = WithCancel(ctx);
  std::mutex mu;
  int64_t next = 0;
  Error first_err;
  auto fail = [&, stop = stop](Error e) {
    std::lock_guard lock(mu);
    if (!first_err) first_err = std::move(e);
    stop();
  };
  auto worker = [&] {
    for (;;) {
      int64_t i;
      {
        std::lock_guard lock(mu);
        if (next >= parts || work_ctx.Done()) return;
        i = next++;
      }
      int64_t offset = from + i * part;
      int64_t n = std::min(part, total - offset);
      auto out = RangeWriter::Open(path, offset);
      if (!out) return fail(out.error());
      if (auto e = fetch(work_ctx, offset, n, **out)) return fail(e);
      if (auto e = (*out)->Close()) return fail(e);
      if ((*out)->written() != n)
        return fail(
            Error::New("range " + RangeSpec(offset, n) + " came with " + std::to_string((*out)->written()) + " bytes"));
    }
  };
  std::vector<std::thread> workers;
  int64_t n_workers = std::clamp<int64_t>(conc, 1, std::max<int64_t>(parts, 1));
  for (int64_t w = 0; w < n_workers; ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  stop();
  if (first_err) return first_err;
  return ctx.Err();
}

}  // namespace kb::storage
