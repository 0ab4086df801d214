// OpenSSL 3 implementation of core/crypto.h.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/crypto/crypto.h"

namespace kb::crypto {

// Owns the digest context for one hash. The constructor starts the digest, Update may run any
// number of times, and Final ends it; the context is not started again afterwards, so one object
// gives one digest.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
// Defined here, where Impl is a complete type, because the unique_ptr must be able to delete it.
Sha256::~Sha256() = default;
void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }
Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

struct Sha1::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr); }
Sha1::~Sha1() = default;
void Sha1::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }
std::array<uint8_t, 20> Sha1::Final() {
  std::array<uint8_t, 20> d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, d.data(), &len);
  return d;
}

// One-shot form: EVP_Digest creates and frees its own context, so there is no state to keep
// between calls.
std::array<uint8_t, 16> Md5Of(std::string_view data) {
  std::array<uint8_t, 16> d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

// The order of the members matters: ctx is initialised from mac, so mac must be declared first.
struct HmacSha256::Impl {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
  char digest[] = "SHA256";
  // The zero length makes OpenSSL measure the digest name itself, and the end marker is what
  // terminates the parameter list.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  // An empty view may hold a null pointer, and EVP_MAC_init takes a null key to mean that no key
  // is being supplied. Pointing at a real byte with length 0 sets an empty key instead.
  static const unsigned char empty = 0;
  EVP_MAC_init(impl_->ctx, key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data()), key.size(),
               params);
}
HmacSha256::~HmacSha256() = default;
void HmacSha256::Update(const void* data, size_t n) {
  EVP_MAC_update(impl_->ctx, static_cast<const unsigned char*>(data), n);
}
Digest HmacSha256::Final() {
  Digest d{};
  size_t len = 0;
  EVP_MAC_final(impl_->ctx, d.data(), &len, d.size());
  return d;
}

Error RandomBytes(void* out, size_t n) {
  if (n == 0) return Error();
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
    return Error::New("crypto: random source failed");
  return Error();
}

// Returns the raw signature bytes, not text, using OpenSSL's default RSA padding (PKCS #1 v1.5).
// The BIO only reads the caller's buffer, while the parsed key stands on its own, so the BIO can
// be freed before signing.
Result<std::string> SignRsaSha256(std::string_view pem_private_key, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size()));
  if (!bio) return Fail("crypto: out of memory");
  // No pass phrase: an encrypted key must fail here, not prompt on a terminal.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  // The error queue belongs to the thread; entries left by a failed parse could be mistaken for
  // the result of a later OpenSSL call.
  ERR_clear_error();
  if (!key) return Fail("crypto: the private key is not a PEM-encoded private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return Fail("crypto: the private key is not an RSA key");
  }
  std::string sig;
  size_t len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The final call with a null buffer only reports the largest size needed, 256 bytes for a
  // 2048-bit key. The second call writes the signature and sets the real length, to which the
  // string is then cut.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSignUpdate(md, data.data(), data.size()) == 1 && EVP_DigestSignFinal(md, nullptr, &len) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSignFinal(md, reinterpret_cast<unsigned char*>(sig.data()), &len) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return Fail("crypto: RSA signing failed");
  return sig;
}

}  // namespace kb::crypto
