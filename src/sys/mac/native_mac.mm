// The native routines on macOS: keyboard events through CoreGraphics, the keyboard layout
// through the Text Input Sources services and UCKeyTranslate, the Accessibility test through
// ApplicationServices, the frontmost application through AppKit.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "sys/native.h"

// The layout state's lock. Never destroyed: a read may still be queued at exit.
tl::Mutex& tl::sys::nativeMu = *new tl::Mutex;

namespace {

using tl::sys::nativeMu;

// UCKeyTranslate's modifier state is the Event Manager's modifier bits shifted right by 8:
// shiftKey (bit 9) becomes 2.
constexpr UInt32 kShiftState = (shiftKey >> 8) & 0xFF;

// Keypad keys type digits and operators too, but applications and remote sides read them as
// keypad keys (Num Lock), so a character is never typed by one.
bool keypad(uint16_t code) {
  // clang-format off
  switch (code) {
    case 65: case 67: case 69: case 71: case 75: case 76: case 78:
    case 81: case 82: case 83: case 84: case 85: case 86: case 87: case 88: case 89:
    case 91: case 92:
      return true;
  }
  // clang-format on
  return false;
}

// What each key of `layout` types with no modifier and with Shift (see tl_layout_key).
std::vector<tl_layout_key> translate(const UCKeyboardLayout* layout, UInt32 keyboardType) {
  std::vector<tl_layout_key> cells;
  for (uint16_t code = 0; code < 128; ++code) {
    if (keypad(code)) continue;
    for (int shift = 0; shift < 2; ++shift) {
      UInt32 deadState = 0;
      UniChar units[4];
      UniCharCount length = 0;
      OSStatus status = UCKeyTranslate(layout, code, kUCKeyActionDown, shift ? kShiftState : 0,
                                       keyboardType, 0, &deadState, 4, &length, units);
      if (status != noErr) continue;
      tl_layout_key cell{code, static_cast<uint8_t>(shift), 0, 0};
      if (length == 0 && deadState != 0) {
        cell.dead = 1;
      } else if (length == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) {
        cell.ch = units[0];
      } else if (length == 2 && units[0] >= 0xD800 && units[0] <= 0xDBFF && units[1] >= 0xDC00 &&
                 units[1] <= 0xDFFF) {
        cell.ch = 0x10000 + ((uint32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
      } else {
        continue;
      }
      cells.push_back(cell);
    }
  }
  return cells;
}

// The layout as last read, shared between the typing thread and the main queue, under
// nativeMu.
struct LayoutState {
  tl::CondVar read;
  // a read waits on the main queue
  bool queued GUARDED_BY(nativeMu) = false;
  // reads finished
  uint64_t reads GUARDED_BY(nativeMu) = 0;
  // identity of `cells`; 0 when the layout has no key data
  uint64_t id GUARDED_BY(nativeMu) = 0;
  // identities handed out
  uint64_t made GUARDED_BY(nativeMu) = 0;
  // the input source `cells` belong to (retained)
  CFStringRef source GUARDED_BY(nativeMu) = nullptr;
  UInt32 keyboardType GUARDED_BY(nativeMu) = 0;
  std::vector<tl_layout_key> cells GUARDED_BY(nativeMu);
};

LayoutState& layoutState() {
  // Never destroyed: a read may still be queued at exit.
  static LayoutState* s = new LayoutState();
  return *s;
}

// Reads the current keyboard layout into `s` unless the input source is the one `s` holds.
// On the main queue only: the Text Input Sources services assert that they run there.
void readLayout(LayoutState& s) LOCKS_EXCLUDED(nativeMu) {
  // The input source in use decides. An input method has no key layout data of its own and
  // would compose the keys typed into it, so it gets Unicode events; a keyboard layout gets
  // its keys, read from the current keyboard layout source.
  TISInputSourceRef input = TISCopyCurrentKeyboardInputSource();
  TISInputSourceRef layout = TISCopyCurrentKeyboardLayoutInputSource();
  CFStringRef source = nullptr;
  CFDataRef data = nullptr;
  if (input != nullptr) {
    source = static_cast<CFStringRef>(TISGetInputSourceProperty(input, kTISPropertyInputSourceID));
    bool method = TISGetInputSourceProperty(input, kTISPropertyUnicodeKeyLayoutData) == nullptr;
    if (!method && layout != nullptr) {
      data = static_cast<CFDataRef>(
          TISGetInputSourceProperty(layout, kTISPropertyUnicodeKeyLayoutData));
    }
  }
  UInt32 keyboardType = LMGetKbdType();
  bool same;
  {
    tl::MutexLock lock(nativeMu);
    same = source != nullptr && s.source != nullptr && CFEqual(source, s.source) &&
           keyboardType == s.keyboardType;
  }
  if (!same) {
    std::vector<tl_layout_key> cells;
    if (data != nullptr) {
      cells = translate(reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data)),
                        keyboardType);
    }
    tl::MutexLock lock(nativeMu);
    if (s.source != nullptr) CFRelease(s.source);
    s.source = source != nullptr ? static_cast<CFStringRef>(CFRetain(source)) : nullptr;
    s.keyboardType = keyboardType;
    s.id = cells.empty() ? 0 : ++s.made;
    s.cells = std::move(cells);
  }
  if (layout != nullptr) CFRelease(layout);
  if (input != nullptr) CFRelease(input);
}

// Releases the events in `events` that were created.
void releaseAll(std::initializer_list<CGEventRef> events) {
  for (CGEventRef e : events) {
    if (e != nullptr) CFRelease(e);
  }
}

// Application activations seen, counted by an observer on the main queue (registered at the
// first plan; it runs while the main run loop does, as with the menu-bar item).
std::atomic<uint64_t> activations{0};
// The count when the plan being typed began, and whether one is.
std::atomic<uint64_t> activationsAtBegin{0};
std::atomic<bool> watching{false};

void watchActivations() {
  static dispatch_once_t once;
  dispatch_once(&once, ^{
    [[[NSWorkspace sharedWorkspace] notificationCenter]
        addObserverForName:NSWorkspaceDidActivateApplicationNotification
                    object:nil
                     queue:[NSOperationQueue mainQueue]
                usingBlock:^(NSNotification*) {
                  activations.fetch_add(1);
                }];
  });
}

// Another application came to the front since tl_typing_begin.
bool frontChanged() { return watching.load() && activations.load() != activationsAtBegin.load(); }

// Gives each posted event a time after the one before, so a key pressed twice in a row has
// its second down strictly later than its up, whatever the events' own stamps say.
// A leaf: taken by no routine that holds nativeMu, and takes no other lock.
tl::Mutex stampMu;
CGEventTimestamp lastStamp GUARDED_BY(stampMu) = 0;

void stamp(CGEventRef e) {
  tl::MutexLock lock(stampMu);
  CGEventTimestamp t = CGEventGetTimestamp(e);
  if (t <= lastStamp) t = lastStamp + 1000;
  lastStamp = t;
  CGEventSetTimestamp(e, t);
}

// Sets what every key event of ours carries: exactly `flags` (so keys the user holds do not
// combine with it), no auto-repeat mark, and a time after the previous event's.
void prepare(CGEventRef e, CGEventFlags flags) {
  CGEventSetFlags(e, flags);
  CGEventSetIntegerValueField(e, kCGKeyboardEventAutorepeat, 0);
  stamp(e);
}

// Creates the key-down and key-up events of `code` with no modifier flags, so a key the
// user holds does not combine with them, and gives `units` to both when not null. Posts
// both at the HID event tap. 1 on success, 0 when an event could not be created, -1 when
// another application came to the front during a plan (nothing posted).
int post(CGKeyCode code, const UniChar* units, UniCharCount count) {
  if (frontChanged()) return -1;
  CGEventRef down = CGEventCreateKeyboardEvent(nullptr, code, true);
  CGEventRef up = CGEventCreateKeyboardEvent(nullptr, code, false);
  if (down == nullptr || up == nullptr) {
    if (down != nullptr) CFRelease(down);
    if (up != nullptr) CFRelease(up);
    return 0;
  }
  prepare(down, 0);
  prepare(up, 0);
  if (units != nullptr) {
    CGEventKeyboardSetUnicodeString(down, count, units);
    CGEventKeyboardSetUnicodeString(up, count, units);
  }
  CGEventPost(kCGHIDEventTap, down);
  CGEventPost(kCGHIDEventTap, up);
  CFRelease(down);
  CFRelease(up);
  return 1;
}

}  // namespace

extern "C" {

int tl_layout_keys(uint64_t known, tl_layout_key* out, int capacity, uint64_t* id) {
  if (out == nullptr || id == nullptr || capacity < 0) return -1;
  LayoutState& s = layoutState();
  if ([NSThread isMainThread]) {
    readLayout(s);
  } else {
    tl::MutexLock lock(nativeMu);
    // A read still queued from an earlier scan means the main queue is not being served
    // (no run loop): this scan goes by Unicode events rather than wait again.
    if (s.queued) return -1;
    s.queued = true;
    uint64_t want = s.reads + 1;
    dispatch_async(dispatch_get_main_queue(), ^{
      readLayout(s);
      tl::MutexLock done(nativeMu);
      s.queued = false;
      ++s.reads;
      s.read.NotifyAll();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (s.reads < want) {
      if (!s.read.WaitUntil(lock, deadline) && s.reads < want) return -1;
    }
  }
  tl::MutexLock lock(nativeMu);
  if (s.id == 0) return -1;
  *id = s.id;
  if (s.id == known) return 0;
  int n = 0;
  for (const tl_layout_key& cell : s.cells) {
    if (n >= capacity) break;
    out[n++] = cell;
  }
  return n;
}

// The flags set on every event are all the bracket needs for the user's modifier keys: held
// ones do not combine with events that carry their own flags, so none is let go here.
void tl_typing_begin(void) {
  watchActivations();
  activationsAtBegin.store(activations.load());
  watching.store(true);
}

void tl_typing_end(void) { watching.store(false); }

int tl_post_layout_key(uint16_t code, int mods) {
  if (code >= 128 || (mods & ~1) != 0) return 0;
  if (mods == 0) return post(code, nullptr, 0);
  if (frontChanged()) return -1;
  // Shift goes down and up around the key as its own events, as a typist's would: some
  // applications follow the modifier keys rather than the flags of the key's events. The
  // flags are still set on every event, so keys the user holds do not combine.
  CGEventRef shiftDown = CGEventCreateKeyboardEvent(nullptr, kVK_Shift, true);
  CGEventRef down = CGEventCreateKeyboardEvent(nullptr, code, true);
  CGEventRef up = CGEventCreateKeyboardEvent(nullptr, code, false);
  CGEventRef shiftUp = CGEventCreateKeyboardEvent(nullptr, kVK_Shift, false);
  if (shiftDown == nullptr || down == nullptr || up == nullptr || shiftUp == nullptr) {
    releaseAll({shiftDown, down, up, shiftUp});
    return 0;
  }
  prepare(shiftDown, kCGEventFlagMaskShift);
  prepare(down, kCGEventFlagMaskShift);
  prepare(up, kCGEventFlagMaskShift);
  prepare(shiftUp, 0);
  for (CGEventRef e : {shiftDown, down, up, shiftUp}) CGEventPost(kCGHIDEventTap, e);
  releaseAll({shiftDown, down, up, shiftUp});
  return 1;
}

int tl_post_key(tl::sys::Key key) {
  // Virtual key codes of the ANSI keyboard: 36 is Return, 48 is Tab.
  CGKeyCode code = key == tl::sys::Key::Return ? 36 : key == tl::sys::Key::Tab ? 48 : 0xFFFF;
  if (code == 0xFFFF) return 0;
  return post(code, nullptr, 0);
}

int tl_post_unicode(const uint16_t* units, int count) {
  if (units == nullptr || count <= 0) return 0;
  // Applications that read the key code rather than the text (CGEventKeyboardSetUnicodeString)
  // must find none they type: key code 0 is the A key. This one is on no Apple keyboard.
  constexpr CGKeyCode kNoCharacterKey = 0x6C;
  return post(kNoCharacterKey, reinterpret_cast<const UniChar*>(units),
              static_cast<UniCharCount>(count));
}

int tl_ax_trusted(int prompt) {
  if (prompt == 0) return AXIsProcessTrusted() ? 1 : 0;
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  CFDictionaryRef options =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  Boolean trusted = AXIsProcessTrustedWithOptions(options);
  if (options != nullptr) CFRelease(options);
  return trusted ? 1 : 0;
}

// The process of the application that has the keyboard focus, asked of the Accessibility
// service at the moment of the call; 0 when it cannot tell (no permission, no answer).
// NSWorkspace's frontmostApplication is refreshed only by a running main run loop, which
// the main thread does not run with --no-tray (it waits for SIGINT there).
static pid_t focusedPid() {
  AXUIElementRef system = AXUIElementCreateSystemWide();
  if (system == nullptr) return 0;
  // A hung application must not hold up the scan for the default six seconds.
  AXUIElementSetMessagingTimeout(system, 0.25f);
  CFTypeRef focused = nullptr;
  pid_t pid = 0;
  if (AXUIElementCopyAttributeValue(system, kAXFocusedApplicationAttribute, &focused) ==
          kAXErrorSuccess &&
      focused != nullptr) {
    if (AXUIElementGetPid(static_cast<AXUIElementRef>(focused), &pid) != kAXErrorSuccess) pid = 0;
  }
  if (focused != nullptr) CFRelease(focused);
  CFRelease(system);
  return pid;
}

char* tl_front_app(void) {
  char* out = nullptr;
  // Its own pool: callers run on threads that have none.
  @autoreleasepool {
    pid_t pid = focusedPid();
    NSRunningApplication* app =
        pid > 0 ? [NSRunningApplication runningApplicationWithProcessIdentifier:pid] : nil;
    if (app == nil) app = [[NSWorkspace sharedWorkspace] frontmostApplication];
    NSString* name = app != nil ? [app localizedName] : nil;
    const char* utf8 = name != nil ? [name UTF8String] : nullptr;
    if (utf8 != nullptr) out = strdup(utf8);
  }
  return out;
}

}  // extern "C"
