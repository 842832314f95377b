#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/time.h"
#include "pair/error_code.h"

// OpenSSL's key type, kept out of every includer's namespace.
typedef struct evp_pkey_st EVP_PKEY;

namespace tl::pair {

// Protocol labels shared with the phone app; changing either breaks every existing pairing.
inline constexpr std::string_view kPairKeyLabel = "tallowin/pair-key/1";    // HKDF salt, 19 bytes
inline constexpr std::string_view kCheckNumLabel = "tallowin/check-num/1";  // 20 bytes

// The four refusals of Verify. Callers tell them apart by code: the signed-request wrapper
// answers the clock error differently from the other three.
inline const Error ErrMalformed{"missing or malformed auth headers", ErrorCode::kMalformed};
inline const Error ErrBadSignature{"bad signature", ErrorCode::kBadSignature};
inline const Error ErrReplay{"replayed or out-of-order request", ErrorCode::kReplay};
inline const Error ErrClock{"phone clock too far from the PC clock", ErrorCode::kClock};
// The phone's public key is not base64url, or not an uncompressed P-256 point on the curve.
inline const Error ErrBadPhoneKey{"bad phone key", ErrorCode::kBadPhoneKey};

// A stored shared key that is not exactly 32 bytes of base64url: its phone must pair again.
inline const Error ErrBadSharedKey{"stored key does not decode", ErrorCode::kBadSharedKey};

// The length of a shared key, in bytes.
inline constexpr size_t kSharedKeyLen = 32;

// Widest accepted gap between a request time and the computer's clock, either way.
inline constexpr int64_t kClockWindowMs = 15 * 60 * 1000;

// Base64url text of `bytes`: RFC 4648 section 5 alphabet, no "=" padding.
[[nodiscard]] std::string Base64URLEncode(std::string_view bytes);
// The bytes of base64url `text`. Refuses "=", "+", "/", any other character outside the
// URL-safe alphabet, a length of 1 modulo 4, and non-zero unused bits in the last character
// (so each byte string has exactly one text). Error: "bad base64url".
[[nodiscard]] Result<std::string> Base64URLDecode(std::string_view text);

// The computer's P-256 key pair. Copies share one immutable key, so any number of threads
// may use the same key (or copies of it) at once. A default-constructed key is empty and
// must not be passed to the operations below.
class PrivateKey {
 public:
  PrivateKey() = default;
  [[nodiscard]] bool Empty() const { return state_ == nullptr; }

 private:
  struct State;
  std::shared_ptr<const State> state_;

  friend Result<PrivateKey> makeKey(EVP_PKEY* pkey);
  friend EVP_PKEY* pkeyOf(const PrivateKey& key);
  friend const std::string& PublicKeyBytes(const PrivateKey& key);
  friend const std::string& PCIDOf(const PrivateKey& key);
};

// A fresh key pair from the system's cryptographic random source.
[[nodiscard]] Result<PrivateKey> GenerateKey();
// The key's 32-byte big-endian scalar as 43 base64url characters (the `pcKey` setting).
// A secret: never log or show it.
[[nodiscard]] std::string EncodePrivate(const PrivateKey& key);
// The key stored by EncodePrivate. Errors: "bad base64url", "bad key length" (not 32 bytes),
// "key out of range" (zero or not below the group order).
[[nodiscard]] Result<PrivateKey> DecodeKey(std::string_view text);
// The 65-byte uncompressed public point: 0x04, X, Y.
[[nodiscard]] const std::string& PublicKeyBytes(const PrivateKey& key);
// The PC ID: lower-case hex of the first 8 bytes of SHA-256 over PublicKeyBytes, 16 chars.
[[nodiscard]] const std::string& PCIDOf(const PrivateKey& key);

// Base64url of the first 12 bytes of SHA-256 over `bytes`: 16 characters.
[[nodiscard]] std::string Fingerprint(std::string_view bytes);

// The 32-byte shared key of a phone: ECDH between `key` and the phone's public key (87
// base64url characters of an uncompressed point), then HKDF-SHA256 with salt kPairKeyLabel
// and info phoneID + "|" + pcID. Errors: ErrBadPhoneKey; a failing key agreement gives the
// library's own error text.
[[nodiscard]] Result<std::string> Derive(const PrivateKey& key, std::string_view phoneKeyText,
                                         std::string_view phoneID, std::string_view pcID);

// HKDF-SHA256 (RFC 5869): `length` bytes, at most 255 * 32. Error: "hkdf: length too large".
[[nodiscard]] Result<std::string> hkdf(std::string_view secret, std::string_view salt,
                                       std::string_view info, size_t length);

// The four-digit check number ("0000" to "9999") the user compares on both screens; empty
// for an empty key, which has no number.
[[nodiscard]] std::string CheckNumber(std::string_view sharedKey);
// The check number of an HMAC digest: its first 4 bytes big-endian, modulo 10000, as "%04d".
// `digest` holds at least 4 bytes.
[[nodiscard]] std::string CheckDigits(std::string_view digest);

// The request signature: base64url (43 characters) of HMAC-SHA256 under `sharedKey` over
// upper-case method "\n" path "\n" decimal time "\n" body. Empty for an empty key.
[[nodiscard]] std::string Sign(std::string_view sharedKey, std::string_view method,
                               std::string_view path, int64_t time, std::string_view body);

// Checks a signed request and gives its request time (to be stored as the phone's new last
// time). Stops at the first failure, in this order: ErrMalformed (time text not a signed
// 64-bit decimal, or empty signature), ErrBadSignature, ErrReplay (time not above
// `lastTime`), ErrClock (more than kClockWindowMs from `now`). An empty key verifies nothing
// (ErrBadSignature).
[[nodiscard]] Result<int64_t> Verify(std::string_view sharedKey, std::string_view method,
                                     std::string_view path, std::string_view timeText,
                                     std::string_view sigText, std::string_view body,
                                     int64_t lastTime, const Time& now);

// The shared key of a phone record (its `key` text): exactly 32 bytes of base64url, else
// ErrBadSharedKey.
[[nodiscard]] Result<std::string> DecodeSharedKey(std::string_view text);

// A fresh request ID: 12 random bytes as 16 base64url characters.
[[nodiscard]] std::string NewID();

// Whether `text` is a phone ID: exactly 32 lower-case hexadecimal digits.
[[nodiscard]] bool MatchPhoneID(std::string_view text);

}  // namespace tl::pair
