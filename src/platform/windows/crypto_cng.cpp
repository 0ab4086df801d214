// Windows CNG implementation of core/crypto.h.
// windows.h first: bcrypt.h needs its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/text/base64.h"

namespace kb::crypto {
namespace {

// The values index the handles array in Provider, so the order here must match the order in which
// it opens them.
enum class Alg { Sha256, HmacSha256, Sha1, Md5 };

// Algorithm providers are opened once and shared; CNG allows concurrent use.
BCRYPT_ALG_HANDLE Provider(Alg which) {
  static BCRYPT_ALG_HANDLE handles[4] = {};
  // The initializer of a function-level static runs once, even when several threads arrive
  // together. The handles then stay open for the life of the process.
  static const bool opened = [] {
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handles[0], BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handles[1], BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
           BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handles[2], BCRYPT_SHA1_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handles[3], BCRYPT_MD5_ALGORITHM, nullptr, 0));
  }();
  if (!opened) {
    // Without these hashes nothing the helper signs or checks can be trusted.
    std::fputs("crypto: cannot open the CNG hash providers\n", stderr);
    std::abort();
  }
  return handles[static_cast<int>(which)];
}

// The caller owns the returned handle and must pass it to BCryptDestroyHash. The key is used for
// HMAC only; a failure aborts, so no null handle is returned.
BCRYPT_HASH_HANDLE NewHash(Alg which, std::string_view key = {}) {
  BCRYPT_HASH_HANDLE h = nullptr;
  const bool hmac = which == Alg::HmacSha256;
  // CNG wants a buffer even for an empty key.
  static UCHAR empty = 0;
  auto* k = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  NTSTATUS st = BCryptCreateHash(Provider(which), &h, nullptr, 0, hmac ? k : nullptr,
                                 hmac ? static_cast<ULONG>(key.size()) : 0, 0);
  if (!BCRYPT_SUCCESS(st)) {
    std::fputs("crypto: BCryptCreateHash failed\n", stderr);
    std::abort();
  }
  return h;
}

void HashData(BCRYPT_HASH_HANDLE h, const void* data, size_t n) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  // BCryptHashData takes at most 4 GiB at a time.
  while (n > 0) {
    // Chunks of 1 GiB keep the length within a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(h, p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

// The size of D is the output length passed to CNG and must equal the algorithm's digest size: 20
// bytes for SHA-1, 16 for MD5. A finished handle takes no more data, so Final belongs at the end
// of an object's life.
template <class D = Digest>
D FinishHash(BCRYPT_HASH_HANDLE h) {
  D d{};
  BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

}  // namespace

// Ties the CNG handle to the object's lifetime and keeps its type out of the class's public
// interface.
struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = NewHash(Alg::Sha256);
  ~Impl() { BCryptDestroyHash(h); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it.
Sha256::~Sha256() = default;
void Sha256::Update(const void* data, size_t n) { HashData(impl_->h, data, n); }
Digest Sha256::Final() { return FinishHash(impl_->h); }

struct HmacSha256::Impl {
  explicit Impl(std::string_view key) : h(NewHash(Alg::HmacSha256, key)) {}
  BCRYPT_HASH_HANDLE h;
  ~Impl() { BCryptDestroyHash(h); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>(key)) {}
HmacSha256::~HmacSha256() = default;
void HmacSha256::Update(const void* data, size_t n) { HashData(impl_->h, data, n); }
Digest HmacSha256::Final() { return FinishHash(impl_->h); }

struct Sha1::Impl {
  BCRYPT_HASH_HANDLE h = NewHash(Alg::Sha1);
  ~Impl() { BCryptDestroyHash(h); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) {}
Sha1::~Sha1() = default;
void Sha1::Update(const void* data, size_t n) { HashData(impl_->h, data, n); }
std::array<uint8_t, 20> Sha1::Final() { return FinishHash<std::array<uint8_t, 20>>(impl_->h); }

std::array<uint8_t, 16> Md5Of(std::string_view data) {
  BCRYPT_HASH_HANDLE h = NewHash(Alg::Md5);
  HashData(h, data.data(), data.size());
  auto d = FinishHash<std::array<uint8_t, 16>>(h);
  BCryptDestroyHash(h);
  return d;
}

// Fills out in chunks of up to 1 GiB. On failure earlier chunks may already be written, so the
// buffer must not be used as random data. Zero bytes succeed without calling CNG.
Error RandomBytes(void* out, size_t n) {
  auto* p = static_cast<PUCHAR>(out);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return Error::New("crypto: random source failed");
    p += chunk;
    n -= chunk;
  }
  return Error();
}

namespace {

// A minimal DER reader: just enough to take an RSA key out of PKCS#8 and PKCS#1.
struct Der {
  // The unread rest of the input. Next moves its start forward, and the contents it returns are
  // views into the same buffer, not copies.
  std::string_view in;
  // The next element's tag and contents; nothing when malformed.
  std::optional<std::pair<uint8_t, std::string_view>> Next() {
    if (in.size() < 2) return std::nullopt;
    uint8_t tag = static_cast<uint8_t>(in[0]);
    size_t len = static_cast<uint8_t>(in[1]), pos = 2;
    // Below 0x80 the byte is the length itself. Otherwise its low seven bits count the length
    // bytes that follow: 82 01 0a means two bytes, 0x010a, so 266 bytes of contents starting at
    // offset 4.
    if (len & 0x80) {
      size_t bytes = len & 0x7f;
      // A count of 0 is the indefinite form, which DER does not allow; more than four bytes could
      // overflow a 32-bit size_t.
      if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
      pos += bytes;
    }
    // pos is already known to lie within the input, so the subtraction can't wrap, whereas pos +
    // len could.
    if (in.size() - pos < len) return std::nullopt;
    auto body = in.substr(pos, len);
    in.remove_prefix(pos + len);
    return std::make_pair(tag, body);
  }
  // A well-formed element with the wrong tag is consumed all the same, so a caller can't try again
  // with another tag.
  std::optional<std::string_view> Expect(uint8_t tag) {
    auto e = Next();
    if (!e || e->first != tag) return std::nullopt;
    return e->second;
  }
};

constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30;
// The literal has no zero byte, so string_view's length count covers all nine bytes.
constexpr std::string_view kRsaOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";  // 1.2.840.113549.1.1.1

// An unsigned big-endian integer without its sign byte.
std::string_view Magnitude(std::string_view v) {
  while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
  // A lone zero byte is kept, so the value zero does not turn into an empty view.
  return v;
}

// Views into the decoded key, which must outlive this struct.
struct RsaKey {
  std::string_view n, e, p, q;
};

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }
std::optional<RsaKey> ParsePkcs1(std::string_view der) {
  Der outer{der};
  auto seq = outer.Expect(kSequence);
  if (!seq) return std::nullopt;
  Der f{*seq};
  // Filled in file order: version, n, e, d, p, q. The private exponent d is read only to get past
  // it, and the integers after q are left unread.
  std::string_view v[6];
  for (auto& x : v) {
    auto i = f.Expect(kInteger);
    if (!i) return std::nullopt;
    x = Magnitude(*i);
  }
  return RsaKey{v[1], v[2], v[4], v[5]};
}

// The PEM body decoded; `label` is the text after "-----BEGIN ".
std::optional<std::string> PemBody(std::string_view pem, std::string_view label) {
  // The dashes and BEGIN come directly before the label, so "PRIVATE KEY" does not match an "RSA
  // PRIVATE KEY" header.
  std::string begin = "-----BEGIN " + std::string(label) + "-----";
  std::string end = "-----END " + std::string(label) + "-----";
  auto b = pem.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = pem.find(end, b);
  if (e == std::string_view::npos) return std::nullopt;
  std::string text;
  for (char c : pem.substr(b + begin.size(), e - b - begin.size()))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
  auto der = base64::Decode(text);
  if (!der) return std::nullopt;
  return *der;
}

}  // namespace

Result<std::string> SignRsaSha256(std::string_view pem_private_key, std::string_view data) {
  const std::string not_pem = "crypto: the private key is not a PEM-encoded private key";
  std::optional<RsaKey> key;
  // Declared outside the branches because the views in key point into it until the blob is built.
  std::string der;
  if (auto pkcs8 = PemBody(pem_private_key, "PRIVATE KEY")) {
    // PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, privateKey OCTET STRING }
    der = std::move(*pkcs8);
    Der outer{der};
    auto seq = outer.Expect(kSequence);
    if (!seq) return Fail(not_pem);
    Der f{*seq};
    // The version has to be consumed first; the algorithm sequence is the element after it.
    auto alg = f.Expect(kInteger) ? f.Expect(kSequence) : std::nullopt;
    if (!alg) return Fail(not_pem);
    Der a{*alg};
    auto oid = a.Expect(kOid);
    auto inner = f.Expect(kOctetString);
    if (!oid || !inner) return Fail(not_pem);
    if (*oid != kRsaOid) return Fail("crypto: the private key is not an RSA key");
    key = ParsePkcs1(*inner);
  } else if (auto pkcs1 = PemBody(pem_private_key, "RSA PRIVATE KEY")) {
    der = std::move(*pkcs1);
    key = ParsePkcs1(der);
  }
  if (!key) return Fail(not_pem);

  // BCRYPT_RSAKEY_BLOB followed by e, n, p and q, all big-endian.
  BCRYPT_RSAKEY_BLOB head{};
  head.Magic = BCRYPT_RSAPRIVATE_MAGIC;
  // Counts on Magnitude having removed the sign byte: a 256-byte modulus gives 2048, while 257
  // bytes would give 2056.
  head.BitLength = static_cast<ULONG>(key->n.size() * 8);
  head.cbPublicExp = static_cast<ULONG>(key->e.size());
  head.cbModulus = static_cast<ULONG>(key->n.size());
  head.cbPrime1 = static_cast<ULONG>(key->p.size());
  head.cbPrime2 = static_cast<ULONG>(key->q.size());
  std::string blob(reinterpret_cast<const char*>(&head), sizeof head);
  for (auto part : {key->e, key->n, key->p, key->q}) blob += part;

  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0)))
    return Fail("crypto: RSA signing failed");
  // Holds references because the key handle is still null here and is set by the import below. The
  // key is destroyed before its provider is closed, and a failed import leaves only the provider
  // to close.
  struct Cleanup {
    BCRYPT_ALG_HANDLE& alg;
    BCRYPT_KEY_HANDLE& key;
    ~Cleanup() {
      if (key) BCryptDestroyKey(key);
      BCryptCloseAlgorithmProvider(alg, 0);
    }
  } cleanup{alg, handle};
  if (!BCRYPT_SUCCESS(BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPRIVATE_BLOB, &handle,
                                          reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0)))
    return Fail(not_pem);

  Digest hash = Sha256Of(data);
  BCRYPT_PKCS1_PADDING_INFO pad{BCRYPT_SHA256_ALGORITHM};
  // The first call passes no buffer and only obtains the signature length; the second one signs.
  ULONG len = 0;
  if (!BCRYPT_SUCCESS(BCryptSignHash(handle, &pad, hash.data(), static_cast<ULONG>(hash.size()), nullptr, 0, &len,
                                     BCRYPT_PAD_PKCS1)))
    return Fail("crypto: RSA signing failed");
  std::string sig(len, '\0');
  if (!BCRYPT_SUCCESS(BCryptSignHash(handle, &pad, hash.data(), static_cast<ULONG>(hash.size()),
                                     reinterpret_cast<PUCHAR>(sig.data()), len, &len, BCRYPT_PAD_PKCS1)))
    return Fail("crypto: RSA signing failed");
  sig.resize(len);
  return sig;
}

}  // namespace kb::crypto
