#include "pair/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "base/file.h"

namespace tl::pair {

struct PrivateKey::State {
  EVP_PKEY* pkey = nullptr;
  std::string publicBytes;
  std::string pcID;
  ~State() { EVP_PKEY_free(pkey); }
};

namespace {

constexpr size_t kScalarLen = 32;
constexpr size_t kPointLen = 65;
constexpr size_t kDigestLen = 32;
constexpr char kCurveName[] = "prime256v1";

// Hashing and MAC calls fail only when OpenSSL cannot allocate; like RandomBytes, stop
// rather than hand out a check number or signature computed from nothing.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tallowin: crypto library failure: %s\n", what);
  std::abort();
}

// Fetched once: an implicit fetch on every call costs a locked lookup in OpenSSL 3.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fatal("SHA256 unavailable");
  return md;
}

// An HMAC context with SHA-256 already chosen; each call duplicates it, which is cheaper than
// setting the digest by name every time.
const EVP_MAC_CTX* hmacTemplate() {
  static EVP_MAC_CTX* tmpl = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) fatal("HMAC unavailable");
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (ctx == nullptr || EVP_MAC_CTX_set_params(ctx, params) != 1) fatal("HMAC setup");
    return ctx;
  }();
  return tmpl;
}

// HMAC-SHA256 under `key` over the concatenation of `parts`; none for an empty key. HMAC
// pads a key with zero bytes, so an empty key is the same as one zero byte: a key anyone can
// use. Every caller holds a key it derived or decoded, and one that came out empty is a fault
// that must make the value unusable, not computable by everybody.
std::optional<std::array<unsigned char, kDigestLen>> hmac(
    std::string_view key, std::initializer_list<std::string_view> parts) {
  if (key.empty()) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmacTemplate());
  if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()),
                                     key.size(), nullptr) != 1)
    fatal("HMAC init");
  for (std::string_view p : parts) {
    if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1)
      fatal("HMAC update");
  }
  std::array<unsigned char, kDigestLen> out{};
  size_t outLen = 0;
  if (EVP_MAC_final(ctx, out.data(), &outLen, out.size()) != 1 || outLen != kDigestLen)
    fatal("HMAC final");
  EVP_MAC_CTX_free(ctx);
  return out;
}

std::array<unsigned char, kDigestLen> digest(std::string_view data) {
  std::array<unsigned char, kDigestLen> out{};
  unsigned int outLen = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &outLen, sha256(), nullptr) != 1 ||
      outLen != kDigestLen)
    fatal("SHA256");
  return out;
}

std::string_view asText(const unsigned char* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// The text of the oldest queued OpenSSL error (the queue is cleared), for failures whose
// cause the caller must see.
Error libraryError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// An EC key from its parts: `priv` may be null for a public key alone.
Result<Pkey> ecFromData(const BIGNUM* priv, std::string_view pub) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurveName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
    return std::unexpected(libraryError("key parameters"));
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return std::unexpected(libraryError("key import"));
  return Pkey(raw);
}

}  // namespace

// Takes ownership of `pkey` and caches what every request needs from it.
Result<PrivateKey> makeKey(EVP_PKEY* pkey) {
  auto state = std::make_shared<PrivateKey::State>();
  state->pkey = pkey;
  unsigned char pub[kPointLen + 1];
  size_t pubLen = 0;
  if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, sizeof pub,
                                      &pubLen) != 1 ||
      pubLen != kPointLen || pub[0] != 0x04)
    return std::unexpected(libraryError("public key"));
  state->publicBytes.assign(asText(pub, pubLen));
  auto d = digest(state->publicBytes);
  state->pcID = HexEncode(asText(d.data(), 8));
  PrivateKey key;
  key.state_ = std::move(state);
  return key;
}

EVP_PKEY* pkeyOf(const PrivateKey& key) { return key.state_->pkey; }

const std::string& PublicKeyBytes(const PrivateKey& key) { return key.state_->publicBytes; }

const std::string& PCIDOf(const PrivateKey& key) { return key.state_->pcID; }

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto at = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[j])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return Fail("bad base64url");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return Fail("bad base64url");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits belong to no byte; a canonical encoder leaves them zero.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("bad base64url");
  return out;
}

Result<PrivateKey> GenerateKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (pkey == nullptr) return std::unexpected(libraryError("key generation"));
  return makeKey(pkey);
}

std::string EncodePrivate(const PrivateKey& key) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkeyOf(key), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    fatal("private key export");
  Bn d(raw);
  unsigned char buf[kScalarLen];
  if (BN_bn2binpad(d.get(), buf, sizeof buf) != static_cast<int>(kScalarLen))
    fatal("private key export");
  std::string out = Base64URLEncode(asText(buf, sizeof buf));
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

Result<PrivateKey> DecodeKey(std::string_view text) {
  // Not TL_TRY: a move out of the result would leave a short text's bytes behind uncleansed.
  auto bytes = Base64URLDecode(text);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != kScalarLen) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return Fail("bad key length");
  }
  Bn d(BN_secure_new());
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!d || !group) return std::unexpected(libraryError("key decode"));
  BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), kScalarLen, d.get());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return Fail("key out of range");

  // OpenSSL 3.0 does not compute the public point when a key is imported from its scalar.
  Point pub(EC_POINT_new(group.get()));
  unsigned char pubBytes[kPointLen];
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes,
                         sizeof pubBytes, nullptr) != kPointLen)
    return std::unexpected(libraryError("public key"));
  Pkey pkey = TL_TRY(ecFromData(d.get(), asText(pubBytes, sizeof pubBytes)));
  return makeKey(pkey.release());
}

std::string Fingerprint(std::string_view bytes) {
  auto d = digest(bytes);
  return Base64URLEncode(asText(d.data(), 12));
}

Result<std::string> hkdf(std::string_view secret, std::string_view salt, std::string_view info,
                         size_t length) {
  if (length > 255 * kDigestLen) return Fail("hkdf: length too large");
  // RFC 5869: no salt means a salt of HashLen zero bytes; said here, not left to HMAC.
  static constexpr char kNoSalt[kDigestLen] = {};
  if (salt.empty()) salt = std::string_view(kNoSalt, sizeof kNoSalt);
  auto prk = *hmac(salt, {secret});
  std::string_view prkText = asText(prk.data(), prk.size());
  std::string out;
  out.reserve(length);
  std::array<unsigned char, kDigestLen> t{};
  for (size_t i = 1; out.size() < length; ++i) {
    const char counter = static_cast<char>(i);
    std::string_view prev = i == 1 ? std::string_view() : asText(t.data(), t.size());
    t = *hmac(prkText, {prev, info, std::string_view(&counter, 1)});
    out.append(asText(t.data(), std::min(t.size(), length - out.size())));
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  OPENSSL_cleanse(t.data(), t.size());
  return out;
}

Result<std::string> Derive(const PrivateKey& key, std::string_view phoneKeyText,
                           std::string_view phoneID, std::string_view pcID) {
  auto point = Base64URLDecode(phoneKeyText);
  if (!point || point->size() != kPointLen || (*point)[0] != 0x04)
    return std::unexpected(ErrBadPhoneKey);
  // The import decodes the point and refuses one that is not on the curve.
  auto peer = ecFromData(nullptr, *point);
  if (!peer) {
    ERR_clear_error();
    return std::unexpected(ErrBadPhoneKey);
  }
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer->get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(ErrBadPhoneKey);
  }

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkeyOf(key), nullptr));
  unsigned char secret[kScalarLen];
  size_t secretLen = sizeof secret;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret, &secretLen) != 1 || secretLen != kScalarLen)
    return std::unexpected(libraryError("key agreement"));

  std::string info;
  info.reserve(phoneID.size() + 1 + pcID.size());
  info.append(phoneID).append("|").append(pcID);
  auto shared = hkdf(asText(secret, secretLen), kPairKeyLabel, info, kDigestLen);
  OPENSSL_cleanse(secret, sizeof secret);
  return shared;
}

std::string CheckDigits(std::string_view digest) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(digest[i])); };
  uint32_t n = (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) % 10000;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(n));
  return buf;
}

std::string CheckNumber(std::string_view sharedKey) {
  auto d = hmac(sharedKey, {kCheckNumLabel});
  if (!d) return "";
  return CheckDigits(asText(d->data(), d->size()));
}

Result<std::string> DecodeSharedKey(std::string_view text) {
  auto key = Base64URLDecode(text);
  if (!key || key->size() != kSharedKeyLen) {
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return std::unexpected(ErrBadSharedKey);
  }
  return key;
}

std::string Sign(std::string_view sharedKey, std::string_view method, std::string_view path,
                 int64_t time, std::string_view body) {
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, time);
  (void)ec;  // 24 characters hold every int64
  auto mac =
      hmac(sharedKey, {upper, "\n", path, "\n", std::string_view(num, end - num), "\n", body});
  if (!mac) return "";
  return Base64URLEncode(asText(mac->data(), mac->size()));
}

namespace {

// A signed 64-bit decimal, all of `text`, with an optional leading "+" or "-".
std::optional<int64_t> parseTime(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// |a - b| <= limit, without the overflow that a - b has for distant 64-bit values.
bool within(int64_t a, int64_t b, uint64_t limit) {
  uint64_t gap = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                        : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return gap <= limit;
}

}  // namespace

Result<int64_t> Verify(std::string_view sharedKey, std::string_view method, std::string_view path,
                       std::string_view timeText, std::string_view sigText, std::string_view body,
                       int64_t lastTime, const Time& now) {
  auto time = parseTime(timeText);
  if (!time || sigText.empty()) return std::unexpected(ErrMalformed);
  std::string want = Sign(sharedKey, method, path, *time, body);
  // No key, no signature: Sign gives none, and an empty text matches nothing presented.
  if (want.empty() || want.size() != sigText.size() ||
      CRYPTO_memcmp(want.data(), sigText.data(), want.size()) != 0)
    return std::unexpected(ErrBadSignature);
  if (*time <= lastTime) return std::unexpected(ErrReplay);
  if (!within(*time, now.UnixMilli(), kClockWindowMs)) return std::unexpected(ErrClock);
  return *time;
}

std::string NewID() { return Base64URLEncode(RandomBytes(12)); }

bool MatchPhoneID(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tl::pair
