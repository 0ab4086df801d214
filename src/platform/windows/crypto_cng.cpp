// Windows CNG implementation of core/crypto.h.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <cstdio>

#include "core/crypto.h"

namespace kb::crypto {
namespace {

// Algorithm providers are opened once and shared; CNG allows concurrent use.
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = nullptr, keyed = nullptr;
  static const bool opened = [] {
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&plain, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
           BCRYPT_SUCCESS(
               BCryptOpenAlgorithmProvider(&keyed, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG));
  }();
  if (!opened) {
    // Without SHA-256 nothing the helper signs or checks can be trusted.
    std::fputs("crypto: cannot open the CNG SHA-256 provider\n", stderr);
    std::abort();
  }
  return hmac ? keyed : plain;
}

BCRYPT_HASH_HANDLE NewHash(bool hmac, std::string_view key) {
  BCRYPT_HASH_HANDLE h = nullptr;
  // CNG wants a buffer even for an empty key.
  static UCHAR empty = 0;
  auto* k = key.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  NTSTATUS st = BCryptCreateHash(Provider(hmac), &h, nullptr, 0, hmac ? k : nullptr,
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
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    BCryptHashData(h, p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

Digest FinishHash(BCRYPT_HASH_HANDLE h) {
  Digest d{};
  BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  return d;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = NewHash(false, {});
  ~Impl() { BCryptDestroyHash(h); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
void Sha256::Update(const void* data, size_t n) { HashData(impl_->h, data, n); }
Digest Sha256::Final() { return FinishHash(impl_->h); }

struct HmacSha256::Impl {
  explicit Impl(std::string_view key) : h(NewHash(true, key)) {}
  BCRYPT_HASH_HANDLE h;
  ~Impl() { BCryptDestroyHash(h); }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>(key)) {}
HmacSha256::~HmacSha256() = default;
void HmacSha256::Update(const void* data, size_t n) { HashData(impl_->h, data, n); }
Digest HmacSha256::Final() { return FinishHash(impl_->h); }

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

}  // namespace kb::crypto
