// Hashes, MACs and random bytes. The implementation is the platform's
// (OpenSSL on POSIX, CNG on Windows); callers see only this interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kb::crypto {

using Digest = std::array<uint8_t, 32>;

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streaming HMAC-SHA-256.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// MD5, only to recompute what a service reports (an S3 multipart ETag); never for security.
std::array<uint8_t, 16> Md5Of(std::string_view data);

// Streaming SHA-1: only where a service demands it as a transfer checksum.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  std::array<uint8_t, 20> Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest Sha256Of(std::string_view data);
Digest HmacSha256Of(std::string_view key, std::string_view data);
// Bytes from the system's cryptographic random source.
Error RandomBytes(void* out, size_t n);
std::string RandomHex(size_t nbytes);

std::string HexEncode(const void* data, size_t n);
inline std::string HexEncode(std::string_view s) { return HexEncode(s.data(), s.size()); }
inline std::string HexEncode(const Digest& d) { return HexEncode(d.data(), d.size()); }
// Accepts upper and lower case; errors name the offending byte as Go's hex package does.
Result<std::string> HexDecode(std::string_view hex);
// Comparison whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// RSASSA-PKCS1-v1_5 with SHA-256 (JWT "RS256") over `data`, with the private
// key of a PEM document (PKCS#8 "PRIVATE KEY" or PKCS#1 "RSA PRIVATE KEY").
// Errors never quote the key.
Result<std::string> SignRsaSha256(std::string_view pem_private_key, std::string_view data);

}  // namespace kb::crypto
