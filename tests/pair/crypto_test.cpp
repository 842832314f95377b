/*
 * Checks the pairing cryptography against fixed vectors and against input it must refuse.
 * DecodeKey loads the computer's private key, Derive combines it with the phone's public key and
 * both IDs, and the resulting 32 bytes key CheckNumber, Sign and Verify. The expected values for
 * these steps come from a separate implementation, so a mistake shared by an encoder and its
 * decoder still shows. Fallible functions return a value or an Error, and many refusal tests
 * compare its code, its message or both. The tables in the VerifyTest tests call Verify while they
 * are being built, and the loops below them inspect the stored results.
 */
#include "pair/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/gcc_restrict.h"

namespace tl::pair {
namespace {

// Expected values computed outside this code base by tools/vectors/pair-vectors.mjs (Node's
// built-in crypto: createECDH('prime256v1'), hkdfSync, createHmac, createHash); regenerate
// with `node tools/vectors/pair-vectors.mjs` and paste.
constexpr char kPcPriv[] = "ya-p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE";
// 87 characters of unpadded base64url carry 65 bytes with 2 bits unused: the prefix 0x04 of an
// uncompressed P-256 point, then 32 bytes of x and 32 of y.
constexpr char kPcPub[] =
    "BGD-1LolWp0xyWHrdMY1bWjASbiSO2H6bOZpYi5g8p-2eQP-EAi4vJmkGunpVii8ZPLxsgwtfp9Rd6PClNRGIpk";
constexpr char kPcID[] = "b18b86ce1389e46d";
constexpr char kFingerprintPcPub[] = "sYuGzhOJ5G3oeqSl";
constexpr char kFingerprintEmpty[] = "47DEQpj8HBSa-_TI";
constexpr char kPhonePub[] =
    "BBzL6RwHX8f08DO_okjbj8zTVl3pS7-xLzxZ_0bCcb-DzkAUxogR-aIaH9ssDmET4G23ypO3QE543HzNXKiaTKk";
constexpr char kPhoneID[] = "0123456789abcdef0123456789abcdef";
constexpr char kSharedKeyHex[] = "6cef7d2b5aab2a3048742926bae2d01a879f950c45a0a3df80ab81a976ab65dc";
constexpr char kCheckNumber[] = "4540";
constexpr char kHkdfLabel32Hex[] =
    "5c53ba52bcbb6a001eadf6f3deb9fb300ef960c2498be2d7a34a9bab183a2ffa";
constexpr char kHkdfRfc42Hex[] =
    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";
// Begins with the 42 bytes of kHkdfRfc42Hex: a longer HKDF request extends a shorter one at the
// end without changing what came before.
constexpr char kHkdfRfc80Hex[] =
    "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865b4b0a85a"
    "993b89b9b65683d60f0106d28fff039d0b6f3408900c0f2a9d4463de83622056be50";
constexpr char kSmallCheckKeyHex[] =
    "88e0c3a8072d962449e935e5b0803a7f51b60b0f2cbad7891f4594e7c820dbc2";
// The leading zeros belong to the expected text. The check number is a string of four digits, so a
// plain number conversion that gives 31 fails.
constexpr char kSmallCheck[] = "0031";
constexpr char kBody[] = R"({"code":"4006381333931"})";
constexpr int64_t kScanTime = 1700000000123;
constexpr char kSigScan[] = "4o_WyoBeScwF6K7PpZypuIzZt8cgjBqopWWgZC8lE7w";
constexpr char kSigStatusEmpty[] = "3QUkYpEM-UslpA9xKSlGFBZTeocE4tdOQd9E6CrQnPE";
constexpr char kSigNegative[] = "Bj6toAg8KMbDZ8tvC1rAlo6qEYE6l3CYMLL9hjS5xZ8";
// Signed over the time text 0123 as written, whereas kSig123 covers the number 123. Verify must
// refuse this one and accept the other for the same time text.
constexpr char kSigText0123[] = "OuLSPbu3Z5FSdv3IMUykT42-fm8Qi1XyyJkvPFbPZHE";
constexpr char kSig123[] = "waz6v1oYvqixcJUZMgofYZzYdDYl5L7dRMTmevzYlaY";
constexpr char kSigMaxTime[] = "nB6J5a71AAYJwrYtAAB1cihs6_t_OL0KWKTyC5D4XZ4";

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits per byte; the bound i + 1 < size leaves out a lone last digit. A NUL byte is
  // appended like the others, since std::string keeps its own length.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a function that
// returns void.
PrivateKey pcKey() {
  auto key = DecodeKey(kPcPriv);
  EXPECT_TRUE(key.has_value()) << key.error().message;
  return *key;
}

// Runs each row both ways, so encoder and decoder are held to the text and not merely to one
// another. The bytes 0xfb 0xff split into 62, 63 and 60, which picks - and _ where the standard
// alphabet has + and /. Three zero bytes show that a NUL is data and not an end.
TEST(Base64URL, MatchesRFC4648Vectors) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

// A lone last character carries 6 bits and cannot complete a byte, which rules out Z and Zm9vY. Zh
// holds 12 bits, 8 for the byte and 0001 left over; accepting it would give the byte of Zg a
// second spelling.
TEST(Base64URL, RefusesPaddingStandardAlphabetAndStrayText) {
  for (std::string_view text : {"Zg==", "Zm8=", "Zm9v=", "+/8", "ab/c", "a+bc", "Zm9 v", " Zm9v",
                                "Zm9v\n", "Z", "Zm9vY", "Zh", "Zm9", "Zm+", "\xc3\xa9"}) {
    // "Zh" and "Zm9" carry non-zero unused bits: no encoder writes them.
    auto r = Base64URLDecode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, "bad base64url");
  }
  // The explicit length keeps the NUL inside the view. Built from the plain literal, the view
  // would end after AA, which is valid text for one zero byte.
  EXPECT_FALSE(Base64URLDecode(std::string_view("AA\0A", 4)).has_value());
}

TEST(Keys, StoredKeyGivesIndependentPublicKeyIDAndFingerprint) {
  PrivateKey key = pcKey();
  EXPECT_EQ(Base64URLEncode(PublicKeyBytes(key)), kPcPub);
  EXPECT_EQ(PublicKeyBytes(key).size(), 65u);
  EXPECT_EQ(PCIDOf(key), kPcID);
  EXPECT_EQ(Fingerprint(PublicKeyBytes(key)), kFingerprintPcPub);
  EXPECT_EQ(Fingerprint(""), kFingerprintEmpty);
  // Encoding must return the very text that DecodeKey read, so loading and saving a key leaves its
  // stored form unchanged.
  EXPECT_EQ(EncodePrivate(key), kPcPriv);
}

TEST(Keys, GeneratedKeySurvivesStoringAndLoading) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  std::string text = EncodePrivate(*a);
  // 32 bytes are 256 bits: 42 full characters and 4 more bits, so 43 without padding. A scalar
  // that starts with zero bytes has to keep them to reach this length.
  EXPECT_EQ(text.size(), 43u);
  auto loaded = DecodeKey(text);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(PublicKeyBytes(*loaded), PublicKeyBytes(*a));
  EXPECT_EQ(PCIDOf(*loaded), PCIDOf(*a));
  EXPECT_NE(PublicKeyBytes(*a), PublicKeyBytes(*b));
}

// A P-256 private scalar must lie between 1 and the group order minus 1. The table tries 0, the
// order itself and 2^256 - 1; the two checks after the loop take both ends of the range, which
// must load.
TEST(Keys, DecodeKeyRefusesUnusableScalars) {
  const std::string order =
      unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::string orderMinus1 = order;
  // The order ends in 0x51, so writing 0x50 subtracts one without a borrow.
  orderMinus1.back() = '\x50';
  struct Case {
    std::string text, error;
  };
  // The messages show the order of the checks: text, then length, then range. An extra A makes 44
  // characters, which decode to 33 bytes and fail on length, while an extra = already fails in the
  // decoder.
  const Case cases[] = {
      {Base64URLEncode(std::string(32, '\0')), "key out of range"},
      {Base64URLEncode(order), "key out of range"},
      {Base64URLEncode(std::string(32, '\xff')), "key out of range"},
      {Base64URLEncode(std::string(31, '\x01')), "bad key length"},
      {Base64URLEncode(std::string(33, '\x01')), "bad key length"},
      {"", "bad key length"},
      {std::string(kPcPriv) + "=", "bad base64url"},
      {std::string(kPcPriv) + "A", "bad key length"},
      {std::string(kPcPriv).substr(0, 42), "bad base64url"},  // 31 bytes and 4 stray bits
      {"ya+p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE", "bad base64url"},
  };
  for (const auto& c : cases) {
    auto r = DecodeKey(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  EXPECT_TRUE(DecodeKey(Base64URLEncode(orderMinus1)).has_value());
  EXPECT_TRUE(DecodeKey(Base64URLEncode(std::string(31, '\0') + "\x01")).has_value());
}

TEST(Derive, AgreesWithIndependentECDHAndHKDF) {
  auto shared = Derive(pcKey(), kPhonePub, kPhoneID, kPcID);
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  EXPECT_EQ(HexEncode(*shared), kSharedKeyHex);
}

// Changing one digit of either ID must change the key, so two sides that hold different IDs do not
// end up with a common key.
TEST(Derive, BindsBothIDsInOrder) {
  PrivateKey key = pcKey();
  const std::string base = *Derive(key, kPhonePub, kPhoneID, kPcID);
  const std::string otherPhone = "1123456789abcdef0123456789abcdef";
  EXPECT_NE(*Derive(key, kPhonePub, otherPhone, kPcID), base);
  EXPECT_NE(*Derive(key, kPhonePub, kPhoneID, "b18b86ce1389e46e"), base);
  // Swapping the two IDs must not give the same key: phone ID comes first.
  EXPECT_NE(*Derive(key, kPhonePub, kPcID, kPhoneID), base);
}

TEST(Derive, RefusesAnythingButAnUncompressedPointOnTheCurve) {
  const std::string point = *Base64URLDecode(kPhonePub);
  std::string compressed = point.substr(0, 33);
  // The prefix is 0x02 for an even y and 0x03 for an odd one, and y's lowest bit sits in the last
  // byte of the point. The result names the same valid point in 33 bytes, so it is refused for its
  // form alone.
  compressed[0] = static_cast<char>(0x02 + (point.back() & 1));
  std::string offCurve = point;
  // For a given x, only y and p - y lie on the curve. Flipping the lowest bit of y leaves the
  // curve while length and prefix stay right, so nothing but the curve equation can catch it.
  offCurve.back() = static_cast<char>(offCurve.back() ^ 1);
  std::string hybrid = point;
  hybrid[0] = 0x06;
  // Both coordinates are 2^256 - 1, which is above the field prime, so they are not field elements
  // at all.
  const std::string beyondField = "\x04" + std::string(64, '\xff');
  const std::string zeros = "\x04" + std::string(64, '\0');

  // Faulty text and faulty points give the same error. Putting A in place of the last of the 87
  // characters still decodes to 65 bytes but sets the low four bits of y to zero, so that row gets
  // as far as the curve check. A single zero byte is the standard encoding of the point at
  // infinity.
  const std::string cases[] = {
      Base64URLEncode(compressed),
      Base64URLEncode(offCurve),
      Base64URLEncode(hybrid),
      Base64URLEncode(beyondField),
      Base64URLEncode(zeros),
      Base64URLEncode(point.substr(0, 64)),
      Base64URLEncode(point + "\x01"),
      Base64URLEncode(std::string(1, '\0')),
      std::string(kPhonePub) + "=",
      std::string(kPhonePub) + "==",
      std::string(kPhonePub) + "A",
      std::string(kPhonePub).substr(0, 86),
      std::string(kPhonePub).substr(0, 86) + "A",
      std::string(kPhonePub) + kPhonePub,
      "",
      "not a key",
  };
  PrivateKey key = pcKey();
  for (const auto& text : cases) {
    auto r = Derive(key, text, kPhoneID, kPcID);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().code == ErrBadPhoneKey.code) << text;
    EXPECT_EQ(r.error().message, "bad phone key");
  }
}

TEST(Derive, OneKeyServesManyThreads) {
  PrivateKey key = pcKey();
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector is not reallocated while they run. Each thread
  // writes its own element and the main thread reads after the joins, which is why no lock is
  // needed.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      PrivateKey copy = key;
      for (int n = 0; n < 20; ++n) {
        auto shared = Derive(copy, kPhonePub, kPhoneID, PCIDOf(copy));
        got[i] = shared ? HexEncode(*shared) : shared.error().message;
        // Stops at the first wrong result, so that a later good round cannot overwrite it. An
        // error is stored as its message and therefore fails the same comparison after the joins.
        if (got[i] != kSharedKeyHex) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, kSharedKeyHex);
}

// HKDF with SHA-256 makes 32 bytes per block and numbers its blocks in one byte, so 255 * 32 =
// 8160 bytes is the most it can give and 8161 must be refused. Requests for 42 and 80 bytes need
// two and three blocks, the last one cut short. A request for 0 bytes succeeds with an empty
// result.
TEST(Hkdf, AgreesWithIndependentImplementation) {
  const std::string ikm(22, '\x0b');
  const std::string salt = unhex("000102030405060708090a0b0c");
  const std::string info = unhex("f0f1f2f3f4f5f6f7f8f9");
  EXPECT_EQ(HexEncode(*hkdf(ikm, salt, info, 42)), kHkdfRfc42Hex);
  EXPECT_EQ(HexEncode(*hkdf(ikm, salt, info, 80)), kHkdfRfc80Hex);
  EXPECT_EQ(HexEncode(*hkdf(std::string(32, '\x11'), kPairKeyLabel, "info", 32)), kHkdfLabel32Hex);
  EXPECT_EQ(*hkdf(ikm, salt, info, 0), "");
  EXPECT_EQ(hkdf(ikm, salt, info, 255 * 32)->size(), 255u * 32);
  EXPECT_FALSE(hkdf(ikm, salt, info, 255 * 32 + 1).has_value());
}

TEST(CheckNumber, AgreesWithIndependentImplementation) {
  EXPECT_EQ(CheckNumber(unhex(kSharedKeyHex)), kCheckNumber);
  EXPECT_EQ(CheckNumber(unhex(kSmallCheckKeyHex)), kSmallCheck);
}

// CheckDigits reads the first four bytes as a big-endian unsigned number, takes it modulo 10000
// and pads to four digits: 0x0000002a is 42 and gives 0042, 0x00002710 is 10000 and gives 0000.
// Read as signed, 0xffffffff would be -1 and could not give 7295.
TEST(CheckNumber, DigitsOfDigestPrefix) {
  struct Case {
    std::string digest, want;
  };
  const Case cases[] = {
      {unhex("0000002a"), "0042"},
      {unhex("0000002aff"), "0042"},  // only the first four bytes
                                      // count
      {unhex("00000000"), "0000"},
      {unhex("0000270f"), "9999"},
      {unhex("00002710"), "0000"},
      {unhex("ffffffff"), "7295"},  // 4294967295 mod 10000: read unsigned
      {unhex("80000000"), "3648"},  // 2147483648 mod 10000
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDigits(c.digest), c.want) << HexEncode(c.digest);
}

// The case of the method does not affect the signature: post and POST match one vector. The time
// is a signed 64-bit number, tried at -42 and at its maximum. An HMAC-SHA256 result has 32 bytes,
// hence the 43 characters.
TEST(Sign, AgreesWithIndependentImplementation) {
  const std::string key = unhex(kSharedKeyHex);
  EXPECT_EQ(Sign(key, "POST", "/api/scan", kScanTime, kBody), kSigScan);
  EXPECT_EQ(Sign(key, "post", "/api/scan", kScanTime, kBody), kSigScan);
  EXPECT_EQ(Sign(key, "POST", "/api/status", kScanTime + 1, ""), kSigStatusEmpty);
  EXPECT_EQ(Sign(key, "get", "/api/x", -42, "x"), kSigNegative);
  EXPECT_EQ(Sign(key, "POST", "/api/scan", 123, kBody), kSig123);
  EXPECT_EQ(Sign(key, "POST", "/api/scan", std::numeric_limits<int64_t>::max(), kBody),
            kSigMaxTime);
  EXPECT_EQ(Sign(key, "POST", "/api/scan", kScanTime, kBody).size(), 43u);
  // The body is bytes, not text: an embedded NUL is signed too.
  EXPECT_NE(Sign(key, "POST", "/p", 1, std::string_view("a\0b", 3)),
            Sign(key, "POST", "/p", 1, "a"));
  // No key gives no signature (an empty HMAC key is the one zero byte anyone can use).
  EXPECT_EQ(Sign("", "POST", "/api/scan", kScanTime, kBody), "");
  EXPECT_EQ(CheckNumber(""), "");
}

TEST(Verify, AnEmptyKeyVerifiesNoSignatureAnyoneCanCompute) {
  const Time now = Time::FromUnixMilli(kScanTime);
  // What HMAC makes of an empty key: the same as a key of zero bytes.
  for (const std::string& forged : {std::string(1, '\0'), std::string(32, '\0')}) {
    std::string sig = Sign(forged, "POST", "/api/scan", kScanTime, kBody);
    // A full-length signature shows that Sign really signed with the zero bytes. An empty one
    // would be refused as malformed and prove nothing about the key. Time and last time would both
    // pass, so the refusal below comes from the key.
    ASSERT_EQ(sig.size(), 43u);
    auto got = Verify("", "POST", "/api/scan", "1700000000123", sig, kBody, 0, now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrBadSignature.code);
  }
}

// g++ 12 -O3 warns falsely of an overlapping copy in this test's table, at its last line
// (base/gcc_restrict.h).
TL_GCC_FALSE_RESTRICT_BEGIN
TEST(DecodeSharedKey, OnlyExactlyThirtyTwoBytesOfBase64URL) {
  const std::string key = unhex(kSharedKeyHex);
  const std::string text = Base64URLEncode(key);
  // Rows with 31 and 33 bytes are well-formed base64url and fail on length. The row with +
  // replaces the first character, so the length stays at 43 and the alphabet alone is at fault.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"the stored form", text, true},
      {"empty", "", false},
      {"31 bytes", Base64URLEncode(key.substr(0, 31)), false},
      {"33 bytes", Base64URLEncode(key + "x"), false},
      {"padded", text + "=", false},
      {"standard alphabet", "+" + text.substr(1), false},
      {"stray space", text.substr(0, 42) + " ", false},
      {"one zero byte", "AA", false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, since the checks below do not print it.
    SCOPED_TRACE(c.name);
    auto got = DecodeSharedKey(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) EXPECT_EQ(*got, key);
    else EXPECT_EQ(got.error().code, ErrBadSharedKey.code);
  }
}
TL_GCC_FALSE_RESTRICT_END

class VerifyTest : public ::testing::Test {
 protected:
  const std::string key = unhex(kSharedKeyHex);
  const Time now = Time::FromUnixMilli(kScanTime);

  // The defaults describe the request that kSigScan signs, so a row names little beyond what it
  // changes. The default of at repeats the expression behind now because a default argument cannot
  // read a non-static member.
  Result<int64_t> verify(std::string_view timeText, std::string_view sig, int64_t last = 0,
                         Time at = Time::FromUnixMilli(kScanTime), std::string_view body = kBody,
                         std::string_view path = "/api/scan", std::string_view method = "POST") {
    return Verify(key, method, path, timeText, sig, body, last, at);
  }
  // Signs the same method, path and body that verify assumes, so a row can move the time and still
  // get past the signature to the replay and clock checks.
  std::string sig(int64_t t) { return Sign(key, "POST", "/api/scan", t, kBody); }
};

// Verify reports the first fault in a fixed order: malformed input, signature, replay, clock. Rows
// with several faults hold it to that. For example, time 1 with a changed signature and last time
// 5 is also a replay and far from the clock, yet gives ErrBadSignature.
TEST_F(VerifyTest, Refusals) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  std::string changed = kSigScan;
  // Chooses a letter that differs from the present one, so the text really changes whatever the
  // vector contains.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  // The ends too: a comparison that stops short or starts late lets these through.
  std::string lastChanged = kSigScan, firstChanged = kSigScan;
  lastChanged.back() = lastChanged.back() == 'w' ? 'g' : 'w';  // both leave the unused bits 0
  firstChanged.front() = firstChanged.front() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    Result<int64_t> got;
    const Error& want;
  };
  // The time text must fit int64 as a decimal number; 9223372036854775808 is one too large. Signed
  // times at the ends of the range test the window's arithmetic: kMin + 1 minus 1700000000123 does
  // not fit in int64, and the answer must still be ErrClock.
  const Case cases[] = {
      {"empty signature", verify("1700000000123", ""), ErrMalformed},
      {"empty time", verify("", kSigScan), ErrMalformed},
      {"leading space", verify(" 1700000000123", kSigScan), ErrMalformed},
      {"trailing space", verify("1700000000123 ", kSigScan), ErrMalformed},
      {"inner space", verify("1700000 000123", kSigScan), ErrMalformed},
      {"sign alone", verify("+", kSigScan), ErrMalformed},
      {"minus alone", verify("-", kSigScan), ErrMalformed},
      {"two signs", verify("+-1700000000123", kSigScan), ErrMalformed},
      {"fraction", verify("1700000000123.0", kSigScan), ErrMalformed},
      {"hex", verify("0x10", kSigScan), ErrMalformed},
      {"overflow", verify("9223372036854775808", kSigScan), ErrMalformed},
      {"underflow", verify("-9223372036854775809", kSigScan), ErrMalformed},
      // Malformed wins over everything after it.
      {"empty signature and replay", verify("5", "", 10), ErrMalformed},

      {"one character changed", verify("1700000000123", changed), ErrBadSignature},
      {"padding appended", verify("1700000000123", std::string(kSigScan) + "="), ErrBadSignature},
      {"truncated", verify("1700000000123", std::string(kSigScan).substr(0, 42)), ErrBadSignature},
      {"last character changed", verify("1700000000123", lastChanged), ErrBadSignature},
      {"first character changed", verify("1700000000123", firstChanged), ErrBadSignature},
      {"one character appended", verify("1700000000123", std::string(kSigScan) + "A"),
       ErrBadSignature},
      {"right signature twice", verify("1700000000123", std::string(kSigScan) + kSigScan),
       ErrBadSignature},
      {"NUL appended", verify("1700000000123", std::string(kSigScan) + std::string(1, '\0')),
       ErrBadSignature},
      {"other body", verify("1700000000123", kSigScan, 0, now, "{}"), ErrBadSignature},
      {"other path", verify("1700000000123", kSigScan, 0, now, kBody, "/api/status"),
       ErrBadSignature},
      {"other method", verify("1700000000123", kSigScan, 0, now, kBody, "/api/scan", "GET"),
       ErrBadSignature},
      {"time text signed verbatim with leading zero",
       verify("0123", kSigText0123, 0, Time::FromUnixMilli(123)), ErrBadSignature},
      // Bad signature wins over replay and clock.
      {"bad signature, replayed and far", verify("1", changed, 5), ErrBadSignature},

      {"same time again", verify("1700000000123", kSigScan, kScanTime), ErrReplay},
      {"older time", verify("1700000000123", kSigScan, kScanTime + 1), ErrReplay},
      // Replay is reported before the clock window.
      {"replayed and far away", verify("-42", sig(-42), 0), ErrReplay},
      {"replay at the top of the range", verify("9223372036854775807", sig(kMax), kMax), ErrReplay},

      {"one ms too far ahead", verify(std::to_string(kScanTime + 900001), sig(kScanTime + 900001)),
       ErrClock},
      {"one ms too far behind", verify(std::to_string(kScanTime - 900001), sig(kScanTime - 900001)),
       ErrClock},
      {"centuries ahead", verify("4102444800000", sig(4102444800000)), ErrClock},
      {"largest time", verify("9223372036854775807", sig(kMax)), ErrClock},
      {"largest time, clock at year 1", verify("9223372036854775807", sig(kMax), 0, Time()),
       ErrClock},
      {"smallest time after the smallest last",
       verify(std::to_string(kMin + 1), sig(kMin + 1), kMin), ErrClock},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_TRUE(c.got.error().code == c.want.code) << c.name << ": " << c.got.error().message;
    EXPECT_EQ(c.got.error().message, c.want.message) << c.name;
  }
}

TEST_F(VerifyTest, Accepts) {
  struct Case {
    const char* name;
    Result<int64_t> got;
    // On success Verify returns the parsed time in milliseconds. The time must be greater than the
    // last one, and one millisecond more is enough.
    int64_t want;
  };
  // The window is 900000 ms to either side with both ends included; Refusals tries 900001. In the
  // sub-millisecond row the clock stands 123.999999 ms past the second. Cut to 123, it is exactly
  // 900000 ms after the signed time; rounded to 124, it would be 900001 ms after and the request
  // refused.
  const Case cases[] = {
      {"independent signature", verify("1700000000123", kSigScan), kScanTime},
      {"lower-case method", verify("1700000000123", kSigScan, 0, now, kBody, "/api/scan", "post"),
       kScanTime},
      {"one above the last time", verify("1700000000123", kSigScan, kScanTime - 1), kScanTime},
      {"empty body",
       Verify(key, "POST", "/api/status", "1700000000124", kSigStatusEmpty, "", 0, now),
       kScanTime + 1},
      // The computer signs the parsed number, so "0123" verifies only against a signature
      // over "123"; a plus sign is read the same way.
      {"leading zero, signed as parsed", verify("0123", kSig123, 0, Time::FromUnixMilli(123)), 123},
      {"plus sign, signed as parsed", verify("+123", kSig123, 0, Time::FromUnixMilli(123)), 123},
      {"exactly 15 minutes ahead",
       verify(std::to_string(kScanTime + 900000), sig(kScanTime + 900000)), kScanTime + 900000},
      {"exactly 15 minutes behind",
       verify(std::to_string(kScanTime - 900000), sig(kScanTime - 900000)), kScanTime - 900000},
      // The clock's sub-millisecond part is dropped, not rounded up.
      {"clock with sub-millisecond part",
       verify(std::to_string(kScanTime - 900000), sig(kScanTime - 900000), 0,
              Time::FromUnix(kScanTime / 1000, 123999999)),
       kScanTime - 900000},
      {"negative last time", verify("1700000000123", kSigScan, -1), kScanTime},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().message;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(NewID, IsFreshTwelveRandomBytes) {
  // A repeated ID collapses in the set and leaves it below 100 entries. 12 bytes are 96 bits,
  // which fill exactly 16 characters with none left over.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewID();
    EXPECT_EQ(id.size(), 16u);
    auto bytes = Base64URLDecode(id);
    ASSERT_TRUE(bytes.has_value()) << id;
    EXPECT_EQ(bytes->size(), 12u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PhoneID, MatchesOnlyThirtyTwoLowerHexDigits) {
  struct Case {
    std::string text;
    bool want;
  };
  // The rows that end in a newline or a NUL are 32 characters long as well, so a length check
  // alone would pass them, as would a pattern whose end anchor tolerates a final newline.
  const Case cases[] = {
      {kPhoneID, true},
      {std::string(32, 'f'), true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {"0123456789abcdeF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcde\n", false},
      {std::string("0123456789abcdef0123456789abcde\0", 32), false},
      {" 123456789abcdef0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchPhoneID(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tl::pair
