#include "sys/typer.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "base/words.h"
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

// The real seam: the native routines and a sleep until the scheduled moment.
class NativeKeyboard final : public Keyboard {
 public:
  explicit NativeKeyboard(LayoutCache& layout) : layout_(layout) {}

  bool Trusted() override { return tl_ax_trusted(0) == 1; }
  std::shared_ptr<const KeyMap> Layout() override { return layout_.Read(); }
  bool PostKey(Key key) override { return took(tl_post_key(key)); }
  bool PostLayoutKey(KeyStroke key) override {
    return took(tl_post_layout_key(key.Code, key.Shift ? ModShift : 0));
  }
  bool PostUnicode(std::u16string_view units) override {
    return took(tl_post_unicode(reinterpret_cast<const uint16_t*>(units.data()),
                                static_cast<int>(units.size())));
  }
  void Pause(milliseconds, TypeClock::time_point until) override {
    std::this_thread::sleep_until(until);
  }
  void Begin() override { tl_typing_begin(); }
  void End() override { tl_typing_end(); }
  std::optional<std::string> FrontChanged() override {
    if (!frontChanged_) return std::nullopt;
    char* name = tl_front_app();
    std::string app = name ? name : "";
    std::free(name);
    return app;
  }

 private:
  // A post's answer: 1 posted, -1 another window in front (nothing posted), 0 failed.
  bool took(int answer) {
    frontChanged_ = answer == -1;
    return answer == 1;
  }

  bool frontChanged_ = false;
  LayoutCache& layout_;
};

}  // namespace

std::shared_ptr<const KeyMap> LayoutCache::Read() {
  // Room for every key code of either system with four modifier sets.
  static constexpr int kCells = 4 * 256;
  std::vector<tl_layout_key> cells(kCells);
  MutexLock lock(mu_);
  uint64_t id = 0;
  int n = tl_layout_keys(id_, cells.data(), kCells, &id);
  if (n < 0) {
    id_ = 0;
    map_.reset();
    return nullptr;
  }
  if (id == id_ && map_) return map_;
  std::vector<LayoutKey> table;
  table.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n && i < kCells; ++i) {
    const tl_layout_key& c = cells[static_cast<size_t>(i)];
    table.push_back({c.code, c.mods, c.dead != 0, static_cast<char32_t>(c.ch)});
  }
  id_ = id;
  map_ = std::make_shared<const KeyMap>(table);
  return map_;
}

std::string WindowChanged(const std::string& app) {
  return app.empty() ? "another window came to the front" : "the window changed to \"" + app + "\"";
}

Result<format::Progress> TypeUntilWith(Keyboard& kb, const format::Steps& plan, int keyDelayMs,
                                       const std::function<void()>& untrusted, bool asKeys,
                                       const format::StopCheck& stop) {
  if (!kb.Trusted()) {
    if (untrusted) untrusted();
    return Fail(std::string(kWords.NoTyping.empty() ? AccessibilityMessage : kWords.NoTyping));
  }
  // Read before every plan: the user may have switched layouts since the last scan.
  std::shared_ptr<const KeyMap> layout = asKeys ? kb.Layout() : nullptr;
  kb.Begin();
  // The user's keys are held again however typing ends.
  struct Ender {
    Keyboard& kb;
    ~Ender() { kb.End(); }
  } ender{kb};
  Schedule schedule(kb);
  format::Progress done;
  auto cut = [&](std::string why, std::string window = {}) -> Result<format::Progress> {
    done.Whole = false;
    done.Why = std::move(why);
    done.Window = std::move(window);
    return done;
  };
  // Whether to stop before the next keystroke, and why.
  auto stopNow = [&]() -> std::string { return stop ? stop() : std::string(); };
  // A post that answered false: another window in front, or no event.
  auto notPosted = [&]() -> Result<format::Progress> {
    if (std::optional<std::string> front = kb.FrontChanged())
      return cut(WindowChanged(*front), *front);
    return Fail(std::string(NoEventMessage));
  };
  long counter = 0;
  std::u16string units;
  for (const format::Step& step : plan) {
    if (step.T == format::StepKind::kText) {
      for (size_t i = 0; i < step.V.size();) {
        if (std::string why = stopNow(); !why.empty()) return cut(std::move(why));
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
        if (!posted) return notPosted();
        ++done.Count;
        if (keyDelayMs > 0) {
          schedule.Pause(milliseconds(keyDelayMs));
        } else if (++counter % 8 == 0) {
          schedule.Pause(milliseconds(2));
        }
      }
    } else if (step.T == format::StepKind::kEnter || step.T == format::StepKind::kTab) {
      schedule.Pause(milliseconds(15));
      if (std::string why = stopNow(); !why.empty()) return cut(std::move(why));
      if (!kb.PostKey(step.T == format::StepKind::kEnter ? Key::Return : Key::Tab))
        return notPosted();
      ++done.Count;
      schedule.Pause(milliseconds(10));
    }
  }
  return done;
}

Result<void> TypeWith(Keyboard& kb, const format::Steps& plan, int keyDelayMs,
                      const std::function<void()>& untrusted, bool asKeys) {
  format::Progress done = TL_TRY(TypeUntilWith(kb, plan, keyDelayMs, untrusted, asKeys, {}));
  if (!done.Whole) return Fail(format::StoppedMessage(done));
  return {};
}

Result<void> PlatformTyper::Type(const format::Steps& plan, int keyDelayMs) {
  format::Progress done = TL_TRY(TypeUntil(plan, keyDelayMs, {}));
  if (!done.Whole) return Fail(format::StoppedMessage(done));
  return {};
}

Result<format::Progress> PlatformTyper::TypeUntil(const format::Steps& plan, int keyDelayMs,
                                                  const format::StopCheck& stop) {
  bool asKeys = !asKeys_ || asKeys_();
  NativeKeyboard kb(layout_);
  return TypeUntilWith(
      kb, plan, keyDelayMs, [this] { (void)requests_.Post(RequestAccessibility); }, asKeys, stop);
}

}  // namespace tl::sys
