#include "ipc/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/crypto/crypto.h"
#include "core/log.h"

namespace kb::ipc {
namespace {

const std::string kPre(32, 'k');

// Runs authenticate() against an agent that answers with `type` and `payload`,
// signed with `agent_key`; returns the helper's error and the request text.
struct Outcome {
  Error err;
  std::string request;
  std::string helper_key;
};

Outcome Handshake(const std::string& type, const std::string& payload, const std::string& agent_key = kPre) {
  auto p = LocalPair();
  auto helper = std::make_unique<Conn>(std::move(p->first), kPre);
  auto agent = std::make_unique<Conn>(std::move(p->second), kPre);
  Outcome out;
  std::thread peer([&] {
    auto req = agent->Recv();
    if (!req) return;
    out.request = req->Payload.text;
    EXPECT_EQ(req->ID, "auth");
    EXPECT_EQ(req->Type, "auth_request");
    EXPECT_EQ(req->Seq, 1u);
    if (agent_key != kPre) agent->SetSessionKey(agent_key);  // answer signed with another key
    EXPECT_TRUE(agent->SendRaw("r", type, payload).ok());
  });
  out.err = Authenticate(*helper);
  peer.join();
  out.helper_key = helper->SessionKey();
  return out;
}

TEST(HandshakeTest, AcceptedInstallsSessionKeyAndLogs) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto out = Handshake("auth_response",
                       "{\"accepted\":true,\"sessionKey\":"
                       "\"00FFab0000000000000000000000000000000000000000000000000000000000\",\"agentId\":\"x\"}");
  log::SetSink(nullptr);
  ASSERT_TRUE(out.err.ok()) << out.err.Message();
  EXPECT_EQ(out.helper_key, std::string("\x00\xff\xab", 3) + std::string(29, '\0'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"authenticated with agent\" sessionID=backup-"), std::string::npos) << lines[0];
}

TEST(HandshakeTest, RequestCarriesFixedFieldsAndLeavesOutTheEmptyOnes) {
  auto out = Handshake("auth_response", "{\"accepted\":true,\"sessionKey\":\"" + std::string(64, '0') + "\"}");
  AuthRequest req;
  ASSERT_TRUE(json::Decode(out.request, req).ok());
  EXPECT_EQ(req.ProtocolVersion, 1);
  EXPECT_EQ(req.HelperRole, "backup");
  EXPECT_EQ(req.SessionID, "backup-" + std::to_string(req.PID));
  EXPECT_EQ(req.BinaryHash.size(), 64u);
  EXPECT_FALSE(req.Username.empty());
  EXPECT_NE(out.request.find("\"uid\":0,"), std::string::npos);
  EXPECT_NE(out.request.find("\"displayEnv\":\"\","), std::string::npos);
  for (const char* absent : {"winSessionId", "binaryKind", "desktopContext", "supportsConsentUi"})
    EXPECT_EQ(out.request.find(absent), std::string::npos) << absent;
  // The hash is that of this very executable.
  auto self = ComputeSelfHash();
  ASSERT_TRUE(self);
  EXPECT_EQ(req.BinaryHash, *self);
}

TEST(HandshakeTest, FailuresTable) {
  struct Case {
    std::string type, payload, key, want;
  };
  const Case cases[] = {
      {"auth_response", "{\"accepted\":false}", kPre, "auth rejected: "},
      {"auth_response", "{\"accepted\":false,\"reason\":\"unknown binary\",\"permanent\":true}", kPre,
       "auth rejected: unknown binary"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"zz\"}", kPre,
       "decode session key: encoding/hex: invalid byte: U+007A 'z'"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"abc\"}", kPre,
       "decode session key: encoding/hex: odd length hex string"},
      {"ping", "null", kPre, "expected auth_response, got ping"},
      {"auth_response", "{\"accepted\":\"yes\"}", kPre,
       "decode auth response: json: cannot unmarshal string into field accepted of type bool"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"00\"}", std::string(32, 'x'),
       "recv auth response: ipc: HMAC mismatch"},
      // Accepted, but no key the connection could be signed with: never an empty or short key.
      {"auth_response", "{\"accepted\":true}", kPre, "auth accepted without a session key"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"\"}", kPre, "auth accepted without a session key"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"00\"}", kPre, "decode session key: want 32 bytes, got 1"},
      {"auth_response", "{\"accepted\":true,\"sessionKey\":\"" + std::string(66, 'a') + "\"}", kPre,
       "decode session key: want 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    auto out = Handshake(c.type, c.payload, c.key);
    ASSERT_FALSE(out.err.ok()) << c.want;
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_TRUE(out.helper_key.empty()) << c.want;
  }
}

TEST(PresessionKeyTest, ReadsAndRemovesTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef", true},
      {"0123456789abcdef", false},
      {"zz23456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv(kPresessionKeyEnv, c.value, 1);
    else
      unsetenv(kPresessionKeyEnv);
    auto key = TakePresessionKey();
    EXPECT_EQ(key.has_value(), c.ok) << (c.value ? c.value : "(unset)");
    if (key) {
      EXPECT_EQ(key->size(), 32u);
    }
    EXPECT_EQ(getenv(kPresessionKeyEnv), nullptr);
  }
}

}  // namespace
}  // namespace kb::ipc
