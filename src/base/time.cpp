#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace tl {
namespace {

using namespace std::chrono;

int32_t localOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

Civil civil(int64_t localSec) {
  int64_t days = localSec / 86400;
  int64_t rem = localSec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()),         static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),     static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  return FromUnix(sec, static_cast<int32_t>(rem * 1000000));
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.offset_ = localOffset(sec_);
  return t;
}

Time Time::WallOnly() const {
  Time t = *this;
  t.mono_.reset();
  return t;
}

Time Time::Add(nanoseconds d) const {
  Time t = *this;
  int64_t total = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  t.sec_ = sec_ + d.count() / 1000000000 + total / 1000000000;
  total %= 1000000000;
  if (total < 0) {
    total += 1000000000;
    --t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(total);
  if (t.mono_) *t.mono_ += duration_cast<steady_clock::duration>(d);
  return t;
}

nanoseconds Time::Sub(const Time& earlier) const {
  if (mono_ && earlier.mono_) return duration_cast<nanoseconds>(*mono_ - *earlier.mono_);
  return seconds(sec_ - earlier.sec_) + nanoseconds(nsec_ - earlier.nsec_);
}

std::string Time::RFC3339() const {
  Civil c = civil(sec_ + offset_);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [] { return Fail("bad time"); };
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int v;
    if (!digits(s, start, n, v)) return bad();
    for (size_t i = n; i < 9; ++i) v *= 10;
    nsec = v;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  return FromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, nsec, offset);
}

std::string Time::Date() const {
  Civil c = civil(sec_ + offset_);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.year, c.month, c.day);
  return buf;
}

Time Now() {
  auto wall = system_clock::now().time_since_epoch();
  auto ns = duration_cast<nanoseconds>(wall).count();
  Time t = Time::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000)).Local();
  t.mono_ = steady_clock::now();
  return t;
}

}  // namespace tl
