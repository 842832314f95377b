#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tl::utf8 {

// Failures name the character as U+XXXX/length/validity.
void PrintTo(const Char& c, std::ostream* os) {
  *os << "U+" << std::hex << std::uppercase << uint32_t(c.Cp) << std::dec << "/" << c.Len
      << (c.Valid ? "" : " invalid");
}

namespace {

// Every character of `s` as Decode reads it, one after the other.
std::vector<Char> decodeAll(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size(); i += out.back().Len) out.push_back(Decode(s, i));
  return out;
}

constexpr Char kBad{};  // an invalid byte: U+FFFD, 1 byte

Char ok(char32_t cp, size_t len) { return {cp, len, true}; }

TEST(Utf8DecodeTest, WellFormedAndMalformedSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Char> want;
  };
  const Case cases[] = {
      {"ASCII and NUL", std::string("a\0\x7F", 3), {ok('a', 1), ok(0, 1), ok(0x7F, 1)}},
      {"2 bytes, lowest and highest", "\xC2\x80\xDF\xBF", {ok(0x80, 2), ok(0x7FF, 2)}},
      {"3 bytes, lowest and highest", "\xE0\xA0\x80\xEF\xBF\xBF", {ok(0x800, 3), ok(0xFFFF, 3)}},
      {"4 bytes, lowest and highest",
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       {ok(0x10000, 4), ok(0x10FFFF, 4)}},
      {"emoji", "\xF0\x9F\x98\x80", {ok(0x1F600, 4)}},
      {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {ok(0xD7FF, 3), ok(0xE000, 3)}},
      {"a literal U+FFFD is valid", "\xEF\xBF\xBD", {ok(0xFFFD, 3)}},
      // Each bad byte is one U+FFFD and the next byte is read afresh.
      {"overlong 2 bytes (C0, C1)", "\xC0\xAF\xC1\xBF", {kBad, kBad, kBad, kBad}},
      {"overlong 3 bytes", "\xE0\x9F\xBF", {kBad, kBad, kBad}},
      {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", {kBad, kBad, kBad, kBad}},
      {"surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
      {"last surrogate", "\xED\xBF\xBF", {kBad, kBad, kBad}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"lead bytes F5-FF", "\xF5\x80\x80\x80\xFF\xFE", {kBad, kBad, kBad, kBad, kBad, kBad}},
      {"stray continuation bytes",
       "\x80"
       "a\xBF",
       {kBad, ok('a', 1), kBad}},
      {"cut short by the end", "a\xE2\x82", {ok('a', 1), kBad, kBad}},
      {"4 bytes cut short by the end", "\xF0\x9F\x98", {kBad, kBad, kBad}},
      {"cut short by ASCII", "\xE2\x82z", {kBad, kBad, ok('z', 1)}},
      {"cut short by a new lead byte", "\xE2\xC3\xA9", {kBad, ok(0xE9, 2)}},
      {"third byte not a continuation", "\xF0\x9F\x41\x80", {kBad, kBad, ok('A', 1), kBad}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Char> got = decodeAll(c.in);
    EXPECT_EQ(got, c.want);
    bool allValid = true;
    for (const Char& ch : c.want) allValid = allValid && ch.Valid;
    EXPECT_EQ(IsValid(c.in), allValid);
    // Next reads the same characters.
    std::vector<char32_t> cps;
    for (size_t i = 0; i < c.in.size();) cps.push_back(Next(c.in, i));
    ASSERT_EQ(cps.size(), c.want.size());
    for (size_t k = 0; k < cps.size(); ++k) EXPECT_EQ(cps[k], c.want[k].Cp) << k;
  }
  EXPECT_TRUE(IsValid(""));
}

// A decoder written the other way round (assemble the bits first, then refuse overlong
// forms, surrogates and values above U+10FFFF), as the typer once had it.
Char reference(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return ok(b, 1);
  size_t len = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
  if (len == 0 || i + len > s.size()) return kBad;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return ok(cp, len);
}

TEST(Utf8DecodeTest, AgreesWithAnIndependentDecoderOnEveryLeadAndSecondByte) {
  // Every first and second byte, with the later bytes drawn from the edges of each class.
  const unsigned char later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  std::string s(4, '\0');
  size_t checked = 0;
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (unsigned char b2 : later) {
        for (unsigned char b3 : later) {
          s[0] = static_cast<char>(b0), s[1] = static_cast<char>(b1);
          s[2] = static_cast<char>(b2), s[3] = static_cast<char>(b3);
          // The whole text, and the text cut after each byte.
          for (size_t n = 1; n <= 4; ++n) {
            std::string_view v(s.data(), n);
            ASSERT_EQ(Decode(v, 0), reference(v, 0))
                << std::hex << b0 << " " << b1 << " " << int(b2) << " " << int(b3) << " n=" << n;
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 256u * 256u * 11u * 11u * 4u);
}

TEST(Utf8EncodeTest, RoundTripsEveryScalarValueAndReplacesTheRest) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string s;
    Append(s, cp);
    std::u16string u;
    AppendUTF16(u, cp);
    bool scalar = cp < 0xD800 || cp > 0xDFFF;
    char32_t want = scalar ? cp : kReplacement;
    ASSERT_EQ(Decode(s, 0), ok(want, s.size())) << std::hex << uint32_t(cp);
    ASSERT_EQ(s.size(), want < 0x80 ? 1u : want < 0x800 ? 2u : want < 0x10000 ? 3u : 4u);
    if (want < 0x10000) {
      ASSERT_EQ(u, std::u16string(1, static_cast<char16_t>(want))) << std::hex << uint32_t(cp);
    } else {
      ASSERT_EQ(u.size(), 2u);
      char32_t back = 0x10000 + ((char32_t(u[0]) - 0xD800) << 10) + (u[1] - 0xDC00);
      ASSERT_TRUE(u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF);
      ASSERT_EQ(back, cp);
    }
  }
  std::string s;
  Append(s, 0x110000);
  Append(s, 0xFFFFFFFF);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
  std::u16string u;
  AppendUTF16(u, 0x110000);
  EXPECT_EQ(u, u"\uFFFD");
  // Appending keeps what was there.
  std::string t = "a";
  Append(t, 0x20AC);
  EXPECT_EQ(t, "a\xE2\x82\xAC");
}

TEST(Utf8SpaceTest, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                        0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                        0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                        0x2029, 0x202F, 0x205F, 0x3000};
  size_t found = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    bool want = std::find(spaces.begin(), spaces.end(), cp) != spaces.end();
    ASSERT_EQ(IsSpace(cp), want) << std::hex << uint32_t(cp);
    found += want ? 1 : 0;
  }
  EXPECT_EQ(found, spaces.size());
  // Look-alikes that are not: zero-width space, word joiner, BOM, the replacement character.
  for (char32_t cp : {0x200B, 0x2060, 0xFEFF, 0xFFFD, 0x180E})
    EXPECT_FALSE(IsSpace(cp)) << uint32_t(cp);
}

}  // namespace
}  // namespace tl::utf8
