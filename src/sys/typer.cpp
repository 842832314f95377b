#include "sys/typer.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/native.h"
#include "sys/services.h"

namespace tl::sys {

namespace {

using std::chrono::milliseconds;

// Decodes one UTF-8 character at `s[i]`, advancing `i`; a byte that does not start a valid
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) gives U+FFFD and advances one.
char32_t nextChar(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t cp = 0, min = 0;
  if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07, min = 0x10000;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::u16string utf16(char32_t cp) {
  if (cp < 0x10000) return std::u16string(1, static_cast<char16_t>(cp));
  cp -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (cp >> 10)), static_cast<char16_t>(0xDC00 + (cp & 0x3FF))};
}

// The running schedule: each pause ends a fixed length after the previous one ended, so the
// pauses hold on average however late the sleeps wake.
class Schedule {
 public:
  explicit Schedule(Keyboard& kb) : kb_(kb), next_(TypeClock::now()) {}
  void pause(milliseconds length) {
    // Time spent posting counts against the schedule too, but a schedule far behind (a slow
    // system, a stopped process) is not made up for by typing without pauses.
    TypeClock::time_point now = TypeClock::now();
    if (next_ + kMaxLag < now) next_ = now;
    next_ += length;
    kb_.Pause(length, next_);
  }

 private:
  static constexpr milliseconds kMaxLag{100};
  Keyboard& kb_;
  TypeClock::time_point next_;
};

// The real seam: the native routines and a sleep until the scheduled moment. The layout's
// map is rebuilt only when the system says the layout changed.
class NativeKeyboard final : public Keyboard {
 public:
  NativeKeyboard(uint64_t& layoutId, std::shared_ptr<const KeyMap>& layout)
      : layoutId_(layoutId), layout_(layout) {}

  bool Trusted() override { return tl_ax_trusted(0) == 1; }
  std::shared_ptr<const KeyMap> Layout() override {
    // Room for every key code of either system with four modifier sets.
    static constexpr int kCells = 4 * 256;
    std::vector<tl_layout_key> cells(kCells);
    uint64_t id = 0;
    int n = tl_layout_keys(layoutId_, cells.data(), kCells, &id);
    if (n < 0) {
      layoutId_ = 0;
      layout_.reset();
      return nullptr;
    }
    if (id == layoutId_ && layout_) return layout_;
    std::vector<LayoutKey> table;
    table.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n && i < kCells; ++i) {
      const tl_layout_key& c = cells[static_cast<size_t>(i)];
      table.push_back({c.code, c.mods, c.dead != 0, static_cast<char32_t>(c.ch)});
    }
    layoutId_ = id;
    layout_ = std::make_shared<const KeyMap>(table);
    return layout_;
  }
  bool PostKey(uint16_t code) override { return tl_post_key(code) == 1; }
  bool PostLayoutKey(KeyStroke key) override {
    return tl_post_layout_key(key.Code, key.Shift ? ModShift : 0) == 1;
  }
  bool PostUnicode(std::u16string_view units) override {
    return tl_post_unicode(reinterpret_cast<const uint16_t*>(units.data()),
                           static_cast<int>(units.size())) == 1;
  }
  void Pause(milliseconds, TypeClock::time_point until) override {
    std::this_thread::sleep_until(until);
  }

 private:
  uint64_t& layoutId_;
  std::shared_ptr<const KeyMap>& layout_;
};

}  // namespace

MaybeError TypeWith(Keyboard& kb, const format::Steps& plan, int keyDelayMs,
                    const std::function<void()>& untrusted, bool asKeys) {
  if (!kb.Trusted()) {
    if (untrusted) untrusted();
    return Error(std::string(AccessibilityMessage));
  }
  // Read before every plan: the user may have switched layouts since the last scan.
  std::shared_ptr<const KeyMap> layout = asKeys ? kb.Layout() : nullptr;
  Schedule schedule(kb);
  long counter = 0;
  for (const format::Step& step : plan) {
    if (step.T == "text") {
      for (size_t i = 0; i < step.V.size();) {
        char32_t c = nextChar(step.V, i);
        std::optional<KeyStroke> key = layout ? layout->Find(c) : std::nullopt;
        bool posted = key ? kb.PostLayoutKey(*key) : kb.PostUnicode(utf16(c));
        if (!posted) return Error(std::string(NoEventMessage));
        if (keyDelayMs > 0) {
          schedule.pause(milliseconds(keyDelayMs));
        } else if (++counter % 8 == 0) {
          schedule.pause(milliseconds(2));
        }
      }
    } else if (step.T == "enter" || step.T == "tab") {
      schedule.pause(milliseconds(15));
      if (!kb.PostKey(step.T == "enter" ? KeyReturn : KeyTab)) {
        return Error(std::string(NoEventMessage));
      }
      schedule.pause(milliseconds(10));
    }
  }
  return std::nullopt;
}

MaybeError MacTyper::Type(const format::Steps& plan, int keyDelayMs) {
  bool asKeys = !asKeys_ || asKeys_();
  std::lock_guard lock(mu_);
  NativeKeyboard kb(layoutId_, layout_);
  return TypeWith(
      kb, plan, keyDelayMs, [] { std::thread(RequestAccessibility).detach(); }, asKeys);
}

}  // namespace tl::sys
