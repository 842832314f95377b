// Verify over the signed-request headers a stranger controls. Input, one field a line:
// time text, signature text ("!" asks for the right signature, so the replay and clock
// checks are reached), method, path, last accepted time, the computer's clock in ms, and
// the rest is the body.

#include <algorithm>
#include <charconv>
#include <optional>

#include "fuzz.h"
#include "pair/crypto.h"

namespace {

// The request-time rule written out independently: an optional sign, then decimal digits
// only, within int64.
std::optional<int64_t> refTime(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

int64_t number(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, '\x5a');
  std::string_view rest = tl::fuzz::Text(data, size);
  std::string_view timeText = tl::fuzz::Line(rest);
  std::string sig(tl::fuzz::Line(rest));
  std::string_view method = tl::fuzz::Line(rest);
  std::string_view path = tl::fuzz::Line(rest);
  int64_t lastTime = number(tl::fuzz::Line(rest));
  int64_t nowMs = number(tl::fuzz::Line(rest));
  std::string_view body = rest;

  auto want = refTime(timeText);
  bool signedRight = false;
  if (sig == "!" && want) {
    sig = tl::pair::Sign(key, method, path, *want, body);
    signedRight = true;
  }
  // The clock is the system's: 64-bit nanoseconds, so about 292 years either side of 1970.
  constexpr int64_t clockMs = INT64_MAX / 1000000;
  tl::Time now = tl::Time::FromUnixMilli(std::clamp(nowMs, -clockMs, clockMs));
  auto got = tl::pair::Verify(key, method, path, timeText, sig, body, lastTime, now);

  if (!want || sig.empty()) {
    FUZZ_CHECK(!got && got.error().code == tl::pair::ErrMalformed.code,
               "malformed headers not refused");
    return 0;
  }
  if (signedRight) {
    FUZZ_CHECK(got || got.error().code != tl::pair::ErrBadSignature.code,
               "right signature refused");
  } else if (sig != tl::pair::Sign(key, method, path, *want, body)) {
    FUZZ_CHECK(!got && got.error().code == tl::pair::ErrBadSignature.code,
               "wrong signature accepted");
    return 0;
  }
  if (*want <= lastTime) {
    FUZZ_CHECK(!got && got.error().code == tl::pair::ErrReplay.code, "replay accepted");
    return 0;
  }
  // |want - now| in 128 bits, so distant 64-bit values cannot overflow.
  __int128 gap = static_cast<__int128>(*want) - now.UnixMilli();
  if (gap < 0) gap = -gap;
  if (gap > tl::pair::kClockWindowMs) {
    FUZZ_CHECK(!got && got.error().code == tl::pair::ErrClock.code, "clock gap accepted");
    return 0;
  }
  FUZZ_CHECK(got && *got == *want, got ? "wrong time" : got.error().message);
  return 0;
}
