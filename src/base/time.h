#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl {

// A point in time: the wall clock (seconds and nanoseconds since the Unix epoch, with the
// zone offset it is shown in) and, when it was read from the system, a monotonic reading.
// Ages and lifetimes use the monotonic reading when both times have one, so setting the
// clock does not make a pairing code live forever or expire at once.
// A default-constructed Time is the zero time, 0001-01-01T00:00:00Z.
class Time {
 public:
  using Mono = std::chrono::steady_clock::time_point;

  Time() = default;

  // Wall time from Unix seconds and nanoseconds [0, 1e9), shown at `offset` seconds east of UTC.
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  static Time FromUnixMilli(int64_t ms);

  [[nodiscard]] bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  [[nodiscard]] int64_t Unix() const { return sec_; }
  [[nodiscard]] int32_t Nanos() const { return nsec_; }
  // Milliseconds since the Unix epoch, the sub-millisecond part dropped (floor).
  [[nodiscard]] int64_t UnixMilli() const;
  // Seconds east of UTC of the zone this time is shown in.
  [[nodiscard]] int32_t Offset() const { return offset_; }
  [[nodiscard]] const std::optional<Mono>& MonoReading() const { return mono_; }

  // The same instant shown in UTC, or in the system's local zone.
  [[nodiscard]] Time UTC() const;
  [[nodiscard]] Time Local() const;
  // The same instant with the monotonic reading dropped (for values that are stored).
  [[nodiscard]] Time WallOnly() const;

  // Moves the wall time and the monotonic reading alike.
  [[nodiscard]] Time Add(std::chrono::nanoseconds d) const;
  // How long after `earlier` this time is: monotonic when both have a reading, else wall.
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& earlier) const;
  [[nodiscard]] bool Before(const Time& other) const { return Sub(other).count() < 0; }

  // RFC 3339 with up to nine fractional digits (trailing zeros dropped), "Z" or ±hh:mm.
  [[nodiscard]] std::string RFC3339() const;
  // Parses the form RFC3339 writes (any zone offset, 1 to 9 fractional digits).
  [[nodiscard]] static Result<Time> ParseRFC3339(std::string_view text);
  // The calendar date in this time's zone: "YYYY-MM-DD".
  [[nodiscard]] std::string Date() const;

  // Same instant (wall clock); the zone and monotonic reading do not matter.
  [[nodiscard]] bool SameInstant(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool operator==(const Time& o) const {
    return sec_ == o.sec_ && nsec_ == o.nsec_ && offset_ == o.offset_;
  }

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  std::optional<Mono> mono_;

  friend Time Now();
};

// The system clock in the local zone, with a monotonic reading.
[[nodiscard]] Time Now();

// A source of the current time; tests inject their own.
using Clock = std::function<Time()>;

}  // namespace tl
