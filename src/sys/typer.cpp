#include "sys/typer.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "sys/native.h"
#include "sys/services.h"

namespace tl::sys {

namespace {

using std::chrono::milliseconds;

// The running schedule: each pause ends a fixed length after the previous one ended, so the
// pauses hold on average however late the sleeps wake.
class Schedule {
 public:
  explicit Schedule(Keyboard& kb) : kb_(kb), next_(TypeClock::now()) {}
  void Pause(milliseconds length) {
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
  std::u16string units;
  for (const format::Step& step : plan) {
    if (step.T == "text") {
      for (size_t i = 0; i < step.V.size();) {
        char32_t c = utf8::Next(step.V, i);
        std::optional<KeyStroke> key = layout ? layout->Find(c) : std::nullopt;
        bool posted;
        if (key) {
          posted = kb.PostLayoutKey(*key);
        } else {
          units.clear();
          utf8::AppendUTF16(units, c);
          posted = kb.PostUnicode(units);
        }
        if (!posted) return Error(std::string(NoEventMessage));
        if (keyDelayMs > 0) {
          schedule.Pause(milliseconds(keyDelayMs));
        } else if (++counter % 8 == 0) {
          schedule.Pause(milliseconds(2));
        }
      }
    } else if (step.T == "enter" || step.T == "tab") {
      schedule.Pause(milliseconds(15));
      if (!kb.PostKey(step.T == "enter" ? KeyReturn : KeyTab)) {
        return Error(std::string(NoEventMessage));
      }
      schedule.Pause(milliseconds(10));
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
