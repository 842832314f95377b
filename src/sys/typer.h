#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "format/plan.h"
#include "sys/layout.h"
#include "sys/native.h"
#include "sys/worker.h"

namespace tl::sys {

// What Type answers when the process may not post keyboard events; nothing was typed.
inline constexpr std::string_view AccessibilityMessage =
    "macOS needs Accessibility permission before Tallowin can type: on the Mac, open System "
    "Settings > Privacy & Security > Accessibility and turn on Tallowin";
// What Type answers when the system refused to create an event; typing stopped there.
inline constexpr std::string_view NoEventMessage = "couldn't create a keyboard event";

// The moments on the typing schedule are read from this clock.
using TypeClock = std::chrono::steady_clock;

// The calls the typing algorithm makes of the system: the seam between Type and the
// keyboard. The real one calls the native routines; tests record the calls.
class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Whether this process may post keyboard events (a quiet test, no prompt).
  [[nodiscard]] virtual bool Trusted() = 0;
  // The keys of the layout in use now, read afresh (or from a cache kept while the layout
  // stays the same); null when the layout cannot be read as keys.
  [[nodiscard]] virtual std::shared_ptr<const KeyMap> Layout() = 0;
  // Posts `key` (Return or Tab), down then up, with no modifier. False: no event was created.
  [[nodiscard]] virtual bool PostKey(Key key) = 0;
  // Posts a key of the layout, down then up, with Shift around it when the stroke says so
  // and no other modifier. False as above.
  [[nodiscard]] virtual bool PostLayoutKey(KeyStroke key) = 0;
  // Posts one character as its 1 or 2 UTF-16 code units, in one event pair. False as above.
  [[nodiscard]] virtual bool PostUnicode(std::u16string_view units) = 0;
  // One pause of `length` on the running schedule, which ends at `until`: the real keyboard
  // sleeps until then (not for `length`, so oversleeping one pause shortens the next).
  virtual void Pause(std::chrono::milliseconds length, TypeClock::time_point until) = 0;
  // Before a plan's first key: lets go of the modifier keys the user holds, so they neither
  // change characters nor make shortcuts, and notes the window in front.
  virtual void Begin() {}
  // After a plan, whole or not: presses again the keys Begin let go.
  virtual void End() {}
  // Asked after a post answered false: the application now in front when another window
  // came to the front since Begin (nothing was posted then), else nullopt (the post failed).
  [[nodiscard]] virtual std::optional<std::string> FrontChanged() { return std::nullopt; }
};

// What the typer says when another window came to the front: the window changed to "X".
[[nodiscard]] std::string WindowChanged(const std::string& app);

// Types `plan` through `kb`: each character of a "text" step (a byte that is not UTF-8 as
// U+FFFD) as the key the layout types it by when `asKeys` and the layout, read once at the
// start, has one (see KeyMap), else as one event pair of its UTF-16 units; "enter" and "tab"
// as the Return and Tab keys, other kinds skipped. Pauses: `keyDelayMs` after each character
// when above 0, else 2 ms after every 8th character of the whole plan; 15 ms before and 10 ms
// after each Return or Tab. When `kb` is not trusted, calls `untrusted` (which must not
// block) and returns AccessibilityMessage with nothing posted; when a post fails returns
// NoEventMessage. Between Begin and End of `kb`. Before each keystroke asks `stop` (when set)
// and stops when it gives a reason; stops too when a post finds another window in front.
[[nodiscard]] Result<format::Progress> TypeUntilWith(Keyboard& kb, const format::Steps& plan,
                                                     int keyDelayMs,
                                                     const std::function<void()>& untrusted,
                                                     bool asKeys, const format::StopCheck& stop);
// TypeUntilWith without a stop check; a plan cut short by another window is an error
// ("typing stopped after N characters: the window changed to ...").
[[nodiscard]] Result<void> TypeWith(Keyboard& kb, const format::Steps& plan, int keyDelayMs,
                                    const std::function<void()>& untrusted, bool asKeys = true);

// The map of the layout last read through tl_layout_keys, rebuilt only when the system says
// the layout changed. Safe from any thread; its lock is held for one read only, and taken
// before the back end's.
class LayoutCache {
 public:
  // The keys of the layout in use now; null when the layout cannot be read as keys.
  [[nodiscard]] std::shared_ptr<const KeyMap> Read() LOCKS_EXCLUDED(mu_);

 private:
  Mutex mu_ ACQUIRED_BEFORE(nativeMu);
  uint64_t id_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const KeyMap> map_ GUARDED_BY(mu_);
};

// The typer of this platform: events posted with tl_post_layout_key, tl_post_key and
// tl_post_unicode (macOS CoreGraphics; XTest on Linux), the layout read with tl_layout_keys
// before each plan, trust tested with tl_ax_trusted, and the system's permission prompt
// asked for on a thread of its own (RequestAccessibility) when not trusted. Keeps only the last
// layout's map between calls. One plan at a time: the caller (the scan service's typing lock)
// never types two at once, since their keys would mix; no lock of the typer is held while
// `stop` or `asKeys` runs.
class PlatformTyper final : public format::Typer {
 public:
  // `asKeys` is asked once per plan whether to type characters as the layout's keys (the
  // setting "Type as key presses"); empty means always.
  explicit PlatformTyper(std::function<bool()> asKeys = {}) : asKeys_(std::move(asKeys)) {}

  [[nodiscard]] Result<void> Type(const format::Steps& plan, int keyDelayMs) override;
  [[nodiscard]] Result<format::Progress> TypeUntil(const format::Steps& plan, int keyDelayMs,
                                                   const format::StopCheck& stop) override;

 private:
  std::function<bool()> asKeys_;
  LayoutCache layout_;
  // The system prompts asked for while not trusted, off the typing thread; joined first.
  Worker requests_;
};

}  // namespace tl::sys
