/*
 * Exercises Conn over a local stream pair and over two fake streams. Well-formed traffic goes
 * through the send methods, while Signed and Frame build frames by hand so that WriteRaw can
 * deliver bytes a sender would not produce: bad lengths, reused numbers, wrong keys. The receiving
 * side keeps its key and last accepted number per connection, so tests that need a fresh count
 * make a new pair. The remaining tests cover deadlines, failed writes, buffer growth and
 * concurrent senders.
 */
#include "ipc/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/crypto/crypto.h"
#include "ipc/messages.h"

namespace kb::ipc {
namespace {

// Both ends start with this key, so frames verify before a session key is set.
const std::string kPre(32, 'p');

struct Pair {
  std::unique_ptr<Conn> a, b;
};

Pair MakePair() {
  auto p = LocalPair();
  EXPECT_TRUE(p.has_value());
  return {std::make_unique<Conn>(std::move(p->first), kPre), std::make_unique<Conn>(std::move(p->second), kPre)};
}

// The length is separate from the body so that a test can declare more than it sends. It is
// written high byte first, as Recv reads it: 16 becomes 00 00 00 10.
std::string Frame(const std::string& body, uint32_t len) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(len >> (24 - 8 * i));
  return f + body;
}
std::string Frame(const std::string& body) { return Frame(body, static_cast<uint32_t>(body.size())); }

// An envelope text signed by hand; `payload` is inserted byte for byte.
std::string Signed(const std::string& key, const std::string& id, uint64_t seq, const std::string& type,
                   const std::string* payload, const std::string& extra = "") {
  // A null `payload` leaves the envelope's payload empty, which ComputeHMAC signs as "null", while
  // the key is left out of the text. `extra` is added after signing and so is not covered. The id
  // and type go in unescaped and must need no escaping.
  Envelope e;
  e.ID = id;
  e.Seq = seq;
  e.Type = type;
  if (payload) e.Payload.text = *payload;
  std::string hmac = ComputeHMAC(key, e);
  std::string body = "{\"id\":\"" + id + "\",\"seq\":" + std::to_string(seq) + ",\"type\":\"" + type + "\"";
  if (payload) body += ",\"payload\":" + *payload;
  return body + extra + ",\"hmac\":\"" + hmac + "\"}";
}

// The expected digest is taken over a message spelled out by hand, so a change in field order,
// number format or payload spacing shows up. The error field is set in each case and appears in no
// message.
TEST(HMACTest, CoversIdSeqTypeAndRawPayloadOnly) {
  struct Case {
    std::string id, type;
    uint64_t seq;
    std::string payload;  // empty: no payload
    std::string message;  // what the HMAC must be computed over
  };
  const Case cases[] = {
      {"auth", "auth_request", 1, "{\"a\":1}", "auth1auth_request{\"a\":1}"},
      {"x", "ping", 18446744073709551615ull, "", "x18446744073709551615pingnull"},
      {"", "t", 10, "null", "10tnull"},
      {"id", "t", 7, "{ \"spaced\" : [1, 2] }", "id7t{ \"spaced\" : [1, 2] }"},
  };
  for (const auto& c : cases) {
    Envelope e;
    e.ID = c.id;
    e.Seq = c.seq;
    e.Type = c.type;
    e.Payload.text = c.payload;
    e.Error = "not covered";
    EXPECT_EQ(ComputeHMAC("k", e), crypto::HexEncode(crypto::HmacSha256Of("k", c.message))) << c.message;
  }
}

TEST(ConnTest, SendRecvRoundTripKeepsPayloadBytesAndNumbersFrames) {
  auto p = MakePair();
  ASSERT_TRUE(p.a->SendRaw("one", "t", "{ \"k\" : 1 }").ok());
  ASSERT_TRUE(p.a->SendTyped("two", "t", std::vector<int>{1, 2}).ok());
  // A record encoded in place in the frame: the same bytes as encoding it alone, signed over them.
  BackupCommandResult result;
  result.CommandID = "c<1>";
  result.Success = true;
  result.Stdout = R"({"k":"a\"b & \u2028"})";
  ASSERT_TRUE(p.a->SendTyped("three", "backup_result", result).ok());
  // The payload is left empty on purpose: it must arrive as the text "null", the same text the
  // HMAC was taken over.
  Envelope with_error;
  with_error.ID = "four";
  with_error.Type = "t";
  with_error.Error = "said";
  ASSERT_TRUE(p.a->Send(with_error).ok());
  auto e1 = p.b->Recv();
  auto e2 = p.b->Recv();
  auto e3 = p.b->Recv();
  auto e4 = p.b->Recv();
  ASSERT_TRUE(e1 && e2 && e3 && e4);
  EXPECT_EQ(e1->Seq, 1u);
  EXPECT_EQ(e1->Payload.text, "{ \"k\" : 1 }");
  EXPECT_EQ(e2->Seq, 2u);
  EXPECT_EQ(e2->Payload.text, "[1,2]");
  EXPECT_EQ(e3->Payload.text, json::Encode(result));
  EXPECT_EQ(e4->Payload.text, "null");
  EXPECT_EQ(e4->Error, "said");
}

// Frames written by hand, then what Recv makes of each, in order.
TEST(ConnTest, ReceiveRulesTable) {
  const std::string null_payload = "null";
  struct Step {
    std::string bytes;
    std::string want_error;  // empty: accepted
  };
  // Padded to exactly the limit, 16777216 bytes, which passes because only a larger length is
  // refused. The spaces follow the closing brace, so the signature still holds.
  std::string big_body = Signed(kPre, "big", 1, "t", &null_payload);
  big_body.append(kMaxFrameSize - big_body.size(), ' ');  // white space after the object is allowed
  // Steps of a scenario share one connection, so a refusal must leave it usable. The oversized
  // header has no body behind it, so the next frame starts right after its four bytes. In the
  // replay scenario the refused 3 and 2 leave the last number at 3, and 5 is accepted despite the
  // gap.
  const std::vector<std::pair<std::string, std::vector<Step>>> scenarios = {
      {"limit accepted", {{Frame(big_body), ""}}},
      {"one over the limit refused before any body byte",
       {{Frame("", kMaxFrameSize + 1), "ipc: message too large: 16777217 > 16777216"},
        {Frame(Signed(kPre, "n", 1, "t", &null_payload)), ""}}},
      {"zero length", {{Frame("", 0), "ipc: zero-length message"}}},
      {"seq 0 with a good HMAC", {{Frame(Signed(kPre, "z", 0, "t", &null_payload)), "ipc: invalid sequence number 0"}}},
      {"replay and gaps",
       {{Frame(Signed(kPre, "a", 3, "t", &null_payload)), ""},
        {Frame(Signed(kPre, "a", 3, "t", &null_payload)), "ipc: sequence number 3 <= last 3 (replay/duplicate)"},
        {Frame(Signed(kPre, "b", 2, "t", &null_payload)), "ipc: sequence number 2 <= last 3 (replay/duplicate)"},
        {Frame(Signed(kPre, "c", 5, "t", &null_payload)), ""}}},
      {"missing payload signs as null", {{Frame(Signed(kPre, "m", 1, "t", nullptr)), ""}}},
      {"error field is not covered", {{Frame(Signed(kPre, "e", 1, "t", &null_payload, ",\"error\":\"changed\"")), ""}}},
      {"wrong key", {{Frame(Signed("other", "w", 1, "t", &null_payload)), "ipc: HMAC mismatch"}}},
      {"malformed envelope", {{Frame("{\"id\":"), "ipc: unmarshal envelope: unexpected end of JSON input"}}},
  };
  for (const auto& [name, steps] : scenarios) {
    auto p = MakePair();
    std::string all;
    for (const auto& s : steps) all += s.bytes;
    // The writer has its own thread because a 16 MiB frame may not fit the transport's buffers;
    // writing it here could block before Recv starts to drain them.
    std::thread writer([&] { ASSERT_TRUE(p.a->WriteRaw(all).ok()); });
    for (const auto& s : steps) {
      auto got = p.b->Recv();
      if (s.want_error.empty()) {
        EXPECT_TRUE(got.has_value()) << name << ": " << (got ? "" : got.error().Message());
      } else {
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error().Message(), s.want_error) << name;
      }
    }
    writer.join();
  }
}

TEST(ConnTest, UpperCaseHMACDigitsFail) {
  auto p = MakePair();
  const std::string payload = "null";
  std::string body = Signed(kPre, "u", 1, "t", &payload);
  // Skips the 8 characters of the key, colon and opening quote to reach the first of the 64
  // digits.
  auto pos = body.find("\"hmac\":\"") + 8;
  for (size_t i = pos; i < pos + 64; ++i) body[i] = static_cast<char>(std::toupper(body[i]));
  ASSERT_TRUE(p.a->WriteRaw(Frame(body)).ok());
  // The digits are compared as text, so the same digest value in capitals is a mismatch.
  auto got = p.b->Recv();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "ipc: HMAC mismatch");
}

TEST(ConnTest, SessionKeyReplacesPresessionKeyWithoutResettingCounters) {
  auto p = MakePair();
  ASSERT_TRUE(p.a->SendRaw("1", "t", "null").ok());
  ASSERT_TRUE(p.b->Recv());
  // Both ends switch while no frame is in flight: one signed with the old key but read after the
  // switch would be refused.
  p.a->SetSessionKey("session");
  p.b->SetSessionKey("session");
  ASSERT_TRUE(p.a->SendRaw("2", "t", "null").ok());
  auto e = p.b->Recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Seq, 2u);
  // A frame still signed with the pre-session key is now refused.
  const std::string payload = "null";
  // Number 3 would be the next valid one, so only the key can be the reason for the refusal.
  ASSERT_TRUE(p.a->WriteRaw(Frame(Signed(kPre, "3", 3, "t", &payload))).ok());
  auto bad = p.b->Recv();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ipc: HMAC mismatch");
}

// Deadlines succeed here so that a send gets as far as Write, whose calls are counted.
class FailingStream : public Stream {
 public:
  int writes = 0;
  Result<size_t> Read(void*, size_t) override { return Fail(ErrEOF()); }
  Error Write(const void*, size_t) override {
    ++writes;
    return Error::New("broken pipe");
  }
  Error SetReadDeadline(Deadline) override { return Error(); }
  Error SetWriteDeadline(Deadline) override { return Error(); }
  Error Close() override { return Error(); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
};

TEST(ConnTest, FailedWritePoisonsEveryLaterSend) {
  auto stream = std::make_unique<FailingStream>();
  // The connection owns the stream; this pointer is valid as long as `c` lives.
  auto* raw = stream.get();
  Conn c(std::move(stream), kPre);
  auto first = c.SendRaw("a", "t", "null");
  EXPECT_EQ(first.Message(), "ipc: write header: broken pipe");
  auto second = c.SendRaw("b", "t", "null");
  EXPECT_EQ(second.Message(), "ipc: connection poisoned by prior write error: ipc: write header: broken pipe");
  // The later error wraps the first as its cause, so a caller can still identify the original
  // failure.
  EXPECT_TRUE(Is(second, first));
  // The second send ended before it reached the stream.
  EXPECT_EQ(raw->writes, 1);
}

// The size is checked before any byte is written, so the peer's view of the stream is intact and
// the connection can go on. The number is already taken by then, which leaves a gap that Recv
// accepts.
TEST(ConnTest, OversizedSendFailsWithoutPoisoning) {
  auto p = MakePair();
  std::string huge = "\"" + std::string(kMaxFrameSize, 'x') + "\"";
  auto err = p.a->SendRaw("big", "t", huge);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.Message().starts_with("ipc: message too large: ")) << err.Message();
  EXPECT_TRUE(err.Message().ends_with(" > 16777216"));
  EXPECT_FALSE(p.a->Poisoned());
  ASSERT_TRUE(p.a->SendRaw("small", "t", "null").ok());
  auto e = p.b->Recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Seq, 2u);  // the failed send used number 1
}

TEST(ConnTest, PollDeadlineOnlyAppliesBeforeAFrameBegins) {
  auto p = MakePair();
  // Nothing arrives: the poll deadline passes with the transport's time-out.
  ASSERT_TRUE(p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)).ok());
  // No byte of a frame has arrived, so the caller's deadline applies and its time-out stays
  // recognisable as ErrTimeout.
  auto idle = p.b->Recv();
  ASSERT_FALSE(idle);
  EXPECT_TRUE(Is(idle.error(), ErrTimeout())) << idle.error().Message();

  // A frame split across the deadline is still received whole.
  const std::string payload = "{\"x\":1}";
  std::string f = Frame(Signed(kPre, "s", 1, "t", &payload));
  std::thread writer([&] {
    // Three of the four header bytes are enough to begin the frame. From then on the 30 s frame
    // time-out replaces the 100 ms poll deadline, so the 300 ms pause does no harm.
    ASSERT_TRUE(p.a->WriteRaw(f.substr(0, 3)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(p.a->WriteRaw(f.substr(3)).ok());
  });
  ASSERT_TRUE(p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100)).ok());
  auto got = p.b->Recv();
  writer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Payload.text, payload);
}

TEST(ConnTest, StalledFrameIsABrokenConnectionNotAPollTimeout) {
  auto p = MakePair();
  p.b->SetFrameTimeout(std::chrono::milliseconds(200));
  // The header declares 16 bytes and only one follows. The explicit length 5 is needed because the
  // literal contains zero bytes.
  ASSERT_TRUE(p.a->WriteRaw(std::string("\0\0\0\x10{", 5)).ok());
  ASSERT_TRUE(p.b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50)).ok());
  auto got = p.b->Recv();
  ASSERT_FALSE(got);
  // A poll loop that took this for an idle time-out would read on from the middle of a frame; the
  // stall is therefore a new error without ErrTimeout as its cause.
  EXPECT_FALSE(Is(got.error(), ErrTimeout()));
  EXPECT_EQ(got.error().Message(), "ipc: read payload: incomplete frame: no data for 0.2s");
}

// Serves fixed bytes in pieces of at most `piece`, recording how much room
// each read offered against how much had arrived before it.
class RecordingStream : public Stream {
 public:
  RecordingStream(std::string bytes, size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  size_t worst_excess = 0;  // the largest read request beyond what had arrived so far
  Result<size_t> Read(void* buf, size_t n) override {
    // The first 4 bytes are the header, so off_ - 4 is the body received so far. The first body
    // request of 65536 bytes has an excess of 65536; with 7 bytes in, the request for the other
    // 65529 has an excess of 65522.
    if (off_ >= 4) worst_excess = std::max(worst_excess, n > off_ - 4 ? n - (off_ - 4) : 0);
    if (off_ >= bytes_.size()) return Fail(ErrEOF());
    // Short reads are deliberate: Conn has to loop until each stretch is full.
    size_t k = std::min({n, piece_, bytes_.size() - off_});
    std::memcpy(buf, bytes_.data() + off_, k);
    off_ += k;
    return k;
  }
  Error Write(const void*, size_t) override { return Error(); }
  Error SetReadDeadline(Deadline) override { return Error(); }
  Error SetWriteDeadline(Deadline) override { return Error(); }
  Error Close() override { return Error(); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::string bytes_;
  size_t piece_;
  size_t off_ = 0;
};

// The body's buffer grows with what arrives: a declared length alone never
// makes the reader ask for (and hold room for) more than it has received,
// beyond one first stretch.
TEST(ConnTest, FrameBodyRoomGrowsWithTheBytesThatArrive) {
  const std::string null_payload = "null";
  std::string whole = Signed(kPre, "w", 1, "t", &null_payload);
  // Makes the body 196625 bytes long, read in stretches of 65536, 65536 and 65553: the third may
  // be up to 131072 but is cut to what remains.
  whole.append(3 * kFirstBodyRead - whole.size() + 17, ' ');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want_error;
  } cases[] = {
      {"a huge declared length with a few bytes", Frame("{\"id\":", kMaxFrameSize),
       "ipc: read payload: unexpected EOF"},
      {"a body larger than the first stretch arrives whole", Frame(whole), ""},
  };
  for (const auto& c : cases) {
    // Pieces of 7 bytes force many short reads within a stretch, while 1 MiB lets each request be
    // served as far as the bytes go.
    for (size_t piece : {size_t{7}, size_t{1} << 20}) {
      auto stream = std::make_unique<RecordingStream>(c.bytes, piece);
      auto* raw = stream.get();
      Conn conn(std::move(stream), kPre);
      auto got = conn.Recv();
      if (c.want_error.empty()) {
        EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().Message());
      } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      }
      // Checked for the failing case too: the 16 MiB declaration must not enlarge the first
      // request.
      EXPECT_LE(raw->worst_excess, kFirstBodyRead) << c.name << ", pieces of " << piece;
    }
  }
}

// A frame's number is taken and its bytes are written under the same lock. Interleaved bytes would
// break the framing or the HMAC, and a number taken outside the lock could arrive after a higher
// one and be refused as a replay.
TEST(ConnTest, ConcurrentSendersKeepFramesWholeAndOrdered) {
  auto p = MakePair();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(p.a->SendRaw(std::to_string(t), "t", "[" + std::to_string(i) + "]").ok());
    });
  uint64_t last = 0;
  for (int i = 0; i < kThreads * kEach; ++i) {
    // Receiving runs alongside the senders, so they are not left waiting on a full transport; the
    // threads are joined after all 200 frames are in.
    auto e = p.b->Recv();
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_GT(e->Seq, last);
    last = e->Seq;
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace kb::ipc
