/*
 * Compresses a reader's content into one gzip member. An input shorter than one block is deflated
 * on the calling thread and written in a single call; a longer one goes block by block through
 * Pipeline, whose pool threads compress while the calling thread reads and writes. A worker
 * touches only the Slot it was given, so the queue, the spare slots and the running totals need no
 * lock.
 */
#include "storage/gzip_writer.h"

#include <zlib.h>

#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "storage/deflate_block.h"
#include "storage/lease_pool.h"
#include "storage/worker_pool.h"

namespace kb::storage {
namespace {

constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kOsUnknown = 255;

void PutLE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The name is flagged as present even when empty. It ends at its first zero byte, so it must hold
// none itself.
std::vector<uint8_t> GzipHeader(const std::string& name, uint32_t mtime) {
  std::vector<uint8_t> h = {0x1f, 0x8b, 8, kFlagName};
  PutLE32(h, mtime);
  h.push_back(0);  // no extra flags
  h.push_back(kOsUnknown);
  h.insert(h.end(), name.begin(), name.end());
  h.push_back(0);
  return h;
}

// One block on its way through the pool.
struct Slot {
  std::vector<uint8_t> in = std::vector<uint8_t>(kGzipBlockSize);
  size_t n = 0;
  DeflatedBlock out;
  Error err;
  std::promise<void> done;
  std::future<void> ready;
};

// Fills the slot unless the data ends first.
Error Fill(Reader& in, Slot& s) {
  s.n = 0;
  while (s.n < s.in.size()) {
    auto got = in.Read(reinterpret_cast<char*>(s.in.data()) + s.n, s.in.size() - s.n);
    if (!got) return got.error();
    if (*got == 0) break;
    s.n += *got;
  }
  return Error();
}

// Blocks in flight, written in order; whatever happens, none is still being
// compressed when the writer returns.
class Pipeline {
 public:
  Pipeline(ReplacementFile& out, WorkerPool& pool) : out_(out), pool_(pool), window_(2 * pool.Size()) {}
  ~Pipeline() {
    for (auto& s : inflight_) s->ready.wait();
  }

  std::unique_ptr<Slot> Take() {
    if (spare_.empty()) return std::make_unique<Slot>();
    auto s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }

  // Queues the slot; writes the oldest once the window is full.
  Error Push(std::unique_ptr<Slot> s, bool last) {
    // A promise can be set only once and slots are reused, so each round needs a new one, made
    // before the task can run.
    s->done = std::promise<void>();
    s->ready = s->done.get_future();
    Slot* raw = s.get();
    inflight_.push_back(std::move(s));
    pool_.Submit([raw, last] {
      raw->err = DeflateBlock(raw->in.data(), raw->n, last, raw->out);
      raw->done.set_value();
    });
    // On a pool of 8 the window is 16: the 16th push waits for the oldest block, which bounds
    // memory and leaves 15 queued.
    return inflight_.size() >= window_ ? WriteOldest() : Error();
  }

  Error Drain() {
    while (!inflight_.empty()) {
      if (auto e = WriteOldest(); !e.ok()) return e;
    }
    return Error();
  }

  uint32_t crc = 0;
  uint64_t total = 0;

 private:
  Error WriteOldest() {
    std::unique_ptr<Slot> s = std::move(inflight_.front());
    inflight_.pop_front();
    s->ready.wait();
    Error e = !s->err.ok() ? s->err : out_.Write(reinterpret_cast<const char*>(s->out.data.data()), s->out.size);
    // Combining needs the second part's uncompressed length, and the parts must come in file
    // order, which taking from the front ensures.
    crc = static_cast<uint32_t>(crc32_combine(crc, s->out.crc, static_cast<z_off_t>(s->n)));
    total += s->n;
    spare_.push_back(std::move(s));
    return e;
  }

  ReplacementFile& out_;
  WorkerPool& pool_;
  const size_t window_;
  std::deque<std::unique_ptr<Slot>> inflight_;
  std::vector<std::unique_ptr<Slot>> spare_;
};

// A total of 5 GiB is 0x140000000, of which 0x40000000 is stored, as the bytes 00 00 00 40.
std::vector<uint8_t> Trailer(uint32_t crc, uint64_t total) {
  std::vector<uint8_t> t;
  PutLE32(t, crc);
  PutLE32(t, static_cast<uint32_t>(total));  // ISIZE is the size modulo 2^32
  return t;
}

Error WriteBytes(ReplacementFile& out, const std::vector<uint8_t>& v) {
  return out.Write(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

Error WriteGzip(Reader& in, ReplacementFile& out, const std::string& name, const std::function<uint32_t()>& mtime) {
  // Small files, the common case, take one block on the calling thread and one write.
  static auto* firsts = new LeasePool<Slot>([] { return std::make_unique<Slot>(); });
  auto first = firsts->Take();
  if (Error e = Fill(in, *first); !e.ok()) return e;
  std::vector<uint8_t> head = GzipHeader(name, mtime ? mtime() : 0);
  if (first->n < first->in.size()) {
    if (Error e = DeflateBlock(first->in.data(), first->n, true, first->out); !e.ok()) return e;
    head.insert(head.end(), first->out.data.begin(), first->out.data.begin() + first->out.size);
    std::vector<uint8_t> tail = Trailer(first->out.crc, first->n);
    head.insert(head.end(), tail.begin(), tail.end());
    return WriteBytes(out, head);
  }

  if (Error e = WriteBytes(out, head); !e.ok()) return e;
  Pipeline pipe(out, WorkerPool::Shared());
  std::unique_ptr<Slot> cur = pipe.Take();
  // Swapped and not just moved out, because the leased slot goes back for reuse and Fill takes the
  // block size from in.size().
  std::swap(cur->in, first->in);
  cur->n = first->n;
  for (;;) {
    std::unique_ptr<Slot> next = pipe.Take();
    if (Error e = Fill(in, *next); !e.ok()) return e;
    // The last flag must be known when a block is compressed, so `cur` waits until the next read
    // shows whether more follows. An input of exactly 524288 bytes fills the first block, reads 0
    // here, and that block is pushed as the last.
    const bool last = next->n == 0;
    if (Error e = pipe.Push(std::move(cur), last); !e.ok()) return e;
    if (last) break;
    cur = std::move(next);
  }
  // The CRC and total count only blocks already taken for writing, so the trailer has to wait for
  // the drain.
  if (Error e = pipe.Drain(); !e.ok()) return e;
  return WriteBytes(out, Trailer(pipe.crc, pipe.total));
}

}  // namespace kb::storage
