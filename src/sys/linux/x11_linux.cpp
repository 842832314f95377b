// The native routines over X11 and XTest on the display named by DISPLAY: the Linux stand-in
// for CoreGraphics keyboard events, the Accessibility test and the frontmost application.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "sys/linux/x11.h"
#include "sys/native.h"

// Never destroyed: the give-back thread may still wait on it at exit.
tl::Mutex& tl::sys::nativeMu = *new tl::Mutex;

namespace {

using Clock = std::chrono::steady_clock;
using tl::sys::nativeMu;

// A key code is given back this long after its last press at the earliest: a client reads
// the key's symbol from the server's mapping when it handles the event, so remapping the key
// sooner can turn a character it has not read yet into another one (the known cause of lost
// characters in XTest typing).
constexpr auto kGiveBack = std::chrono::milliseconds(500);
// The gap between the two notices of a lent key's new symbol (see lend).
constexpr auto kSecondNotice = std::chrono::milliseconds(5);
// How long the server holds back a key's press that follows its own release (see press).
constexpr unsigned long kRepeatGapMs = 1;

// A key code with no symbols in the layout, lent to characters the layout lacks.
struct Slot {
  KeyCode code = 0;
  KeySym sym = NoSymbol;  // what it carries now; NoSymbol when given back
  Clock::time_point used;
};

// What a key of the layout types at one level of the current group.
struct Cell {
  KeyCode code;
  bool shift;
  KeySym sym;
};

// The character of a key symbol: Latin-1 symbols are their own code, the Unicode range its
// code, the euro sign its legacy symbol; 0 for the rest (function keys, the keypad, dead
// keys, and legacy symbols of other scripts, which then go by a lent key).
char32_t charOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF))
    return static_cast<char32_t>(sym);
  if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<char32_t>(sym & 0x00FFFFFF);
  if (sym == XK_EuroSign) return 0x20AC;
  return 0;
}

bool deadSym(KeySym sym) { return sym >= XK_dead_grave && sym <= 0xFE93; }

int quietErrors(Display*, XErrorEvent*) { return 0; }
int quietIOError(Display*) { return 0; }

// The one connection, with the layout it read and the lent key codes. Every member is used
// under `mu`, which also serialises all Xlib calls.
class Conn {
 public:
  static Conn& get() {
    // Never destroyed: the give-back thread may still run at exit.
    static Conn* c = new Conn();
    return *c;
  }

  // Opens the display for the current DISPLAY when it is not open, changed or broken.
  bool connect() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
      drop();
      return false;
    }
    if (dpy_ != nullptr && !dead_ && name_ == name) {
      // Reading notices a server that went away (the exit handler then marks it dead), so a
      // restarted server under the same name gets a new connection before anything is posted.
      XPending(dpy_);
      if (!dead_) return true;
    }
    drop();
    dpy_ = XOpenDisplay(name);
    if (dpy_ == nullptr) return false;
    name_ = name;
    dead_ = false;
    XSetIOErrorHandler(quietIOError);
    // Without this Xlib ends the whole process when the server goes away.
    XSetIOErrorExitHandler(dpy_, &Conn::markDead, nullptr);
    XSetErrorHandler(quietErrors);
    int ev, err, major, minor;
    xtest_ = XTestQueryExtension(dpy_, &ev, &err, &major, &minor) == True;
    int opcode, xkbErr, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    xkb_ = XkbQueryExtension(dpy_, &opcode, &xkbEvent_, &xkbErr, &xkbMajor, &xkbMinor) == True;
    int xiMajor = 2, xiMinor = 0;
    xi2_ = XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &ev, &err) == True &&
           XIQueryVersion(dpy_, &xiMajor, &xiMinor) == Success && xiMajor >= 2;
    if (xkb_) {
      // Told of every keymap, group and lock change, so the keys are read afresh after one.
      unsigned all = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, all, all);
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                            XkbGroupStateMask | XkbModifierLockMask);
    }
    loadMap();
    return !dead_;
  }

  // The layout's cells for tl_layout_keys; see there. Called with the lock held.
  int layoutKeys(uint64_t known, tl_layout_key* out, int capacity, uint64_t* id)
      EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (!trusted() || !xkb_) return -1;
    // A round trip, so every change made before this scan arrived has been reported.
    XSync(dpy_, False);
    readEvents();
    if (dead_ || cells_.empty()) return -1;
    *id = layoutId_;
    if (layoutId_ == known) return 0;
    int n = 0;
    for (const Cell& c : cells_) {
      if (n >= capacity) break;
      KeySym sym = c.sym;
      out[n++] = {c.code, static_cast<uint8_t>(c.shift ? 1 : 0),
                  static_cast<uint8_t>(deadSym(sym) ? 1 : 0),
                  static_cast<uint32_t>(deadSym(sym) ? 0 : charOf(sym))};
    }
    return n;
  }

  // Posts a key of the layout as tl_layout_keys gave it; answers as press.
  int pressLayoutKey(KeyCode code, bool shift) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (!trusted()) return 0;
    readEvents();
    if (code < minCode_ || code > maxCode_ || isSlot(code)) return 0;
    return press(code, shift);
  }

  bool trusted() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) { return connect() && xtest_; }

  // Posts one key down and up, with Shift around it when `shift`: 1 when posted, 0 when the
  // connection broke, -1 when the window in front changed during a plan (nothing posted).
  int press(KeyCode code, bool shift) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    KeyCode shiftCode = shift ? shiftCode_ : 0;
    if (shift && shiftCode == 0) return 0;
    // A round trip per key, before its events: the previous key's errors show here, a fast
    // typist cannot flood the server, and the reply names the focus, so no key of a plan
    // goes to a window other than the one it began in.
    // During a plan the server is held from the focus question to the key's last event, so
    // no other client's focus change can fall between the answer and the key: a key goes to
    // the window the answer named. (XTest delivers a fake event while handling its request.)
    if (watching_) XGrabServer(dpy_);
    Window focus = None;
    int revert;
    XGetInputFocus(dpy_, &focus, &revert);
    if (dead_) return 0;
    if (watching_ && focus != focus_) {
      focus_ = focus;
      frontChanged_ = topOf(focus) != top_;
    }
    if (watching_ && frontChanged_) {
      letGo();
      return -1;
    }
    // Clients without detectable auto-repeat take a key code's release directly followed by
    // its press at the same server time for a held key's repeat and drop a press; posted back
    // to back, a key typed twice lands in one millisecond. Held back by the server for a
    // moment, the second press gets a later time. Only here: every other key, and a key
    // pressed again with our Shift press or release between, keeps full speed.
    unsigned long gap = code == lastKey_ && shift == lastShift_ ? kRepeatGapMs : 0;
    if (counting_) {
      // Our own press and release come back as raw events too.
      ours_[code] += 2;
      if (shift) ours_[shiftCode] += 2;
    }
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, gap);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, False, CurrentTime);
    letGo();
    lastKey_ = code;
    lastShift_ = shift;
    return dead_ ? 0 : 1;
  }

  // Types the key of `sym`: from the layout, or on a lent key code. Answers as press.
  int typeSym(KeySym sym) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    readEvents();
    if (Slot* s = slotWith(sym)) {
      s->used = Clock::now();
      return press(s->code, false);
    }
    bool shift = false;
    if (KeyCode code = findKey(sym, &shift)) return press(code, shift);
    Slot* s = lend(sym);
    if (s == nullptr) return 0;
    int answer = press(s->code, false);
    s->used = Clock::now();
    wake_.NotifyAll();
    return answer;
  }

  // See tl_typing_begin: lets go of the modifier keys held now and notes the focus.
  void beginTyping() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    released_.clear();
    watching_ = false;
    frontChanged_ = false;
    counting_ = false;
    if (!trusted()) return;
    selectRawKeys(true);
    char down[32] = {};
    XQueryKeymap(dpy_, down);
    // Also the raw key events that came before the reply: the keymap read already has them.
    readEvents();
    if (XModifierKeymap* mods = XGetModifierMapping(dpy_)) {
      for (int m = 0; m < 8; ++m) {
        // Caps Lock and Shift Lock are the lock state the layout's cells were read with.
        if (m == LockMapIndex) continue;
        for (int k = 0; k < mods->max_keypermod; ++k) {
          KeyCode code = mods->modifiermap[m * mods->max_keypermod + k];
          if (code == 0 || (down[code / 8] & (1 << (code % 8))) == 0 || lockKey(code)) continue;
          if (std::ranges::find(released_, code) == released_.end()) released_.push_back(code);
        }
      }
      XFreeModifiermap(mods);
    }
    ours_.fill(0);
    touched_.fill(false);
    counting_ = xi2_ && !dead_;
    for (KeyCode code : released_) {
      if (counting_) ++ours_[code];
      XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    }
    // Also the round trip that has the releases done before the first key.
    Window focus = None;
    int revert;
    XGetInputFocus(dpy_, &focus, &revert);
    focus_ = focus;
    top_ = topOf(focus);
    watching_ = !dead_;
  }

  // See tl_typing_end: presses again what beginTyping let go and the user still holds. The
  // core key state cannot tell: our release already set those keys up, so only raw events
  // show the user letting go of one (or pressing it again) during the plan.
  void endTyping() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    watching_ = false;
    if (dpy_ != nullptr && !dead_) {
      if (counting_) {
        // Every key event the server had before now is tallied.
        XSync(dpy_, False);
        readEvents();
      }
      for (KeyCode code : released_) {
        if (!touched_[code]) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      }
      selectRawKeys(false);
      // The last key's errors, and every event done before the answer goes out.
      XSync(dpy_, False);
    }
    counting_ = false;
    released_.clear();
  }

  // The focused window's application: its WM_CLASS class, else its title, walking up from
  // the focus to the top-level window.
  std::string frontApp() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    Window focus = None;
    int revert;
    XGetInputFocus(dpy_, &focus, &revert);
    Window root = DefaultRootWindow(dpy_);
    if (focus == None || focus == PointerRoot) focus = activeWindow(root);
    for (Window w = focus; w != None && w != root && !dead_;) {
      XClassHint hint{};
      if (XGetClassHint(dpy_, w, &hint) != 0) {
        std::string name = hint.res_class && *hint.res_class ? hint.res_class
                           : hint.res_name                   ? hint.res_name
                                                             : "";
        if (hint.res_class) XFree(hint.res_class);
        if (hint.res_name) XFree(hint.res_name);
        if (!name.empty()) return name;
      }
      if (std::string title = textProperty(w, "_NET_WM_NAME"); !title.empty()) return title;
      if (std::string title = textProperty(w, "WM_NAME"); !title.empty()) return title;
      Window parent = None, r, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy_, w, &r, &parent, &kids, &n) == 0) break;
      if (kids) XFree(kids);
      w = parent;
    }
    return "";
  }

 private:
  Conn() = default;

  // Xlib's exit handler: called from inside the Xlib call that found the server gone, which
  // runs under nativeMu (the analysis cannot follow Xlib's call back).
  static void markDead(Display*, void*) NO_THREAD_SAFETY_ANALYSIS { get().dead_ = true; }

  // Ends press's hold on the server and sends what it queued.
  void letGo() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (watching_) XUngrabServer(dpy_);
    XFlush(dpy_);
  }

  // Gives back the lent key codes of the old display at once and closes it.
  void drop() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (dpy_ == nullptr) return;
    if (!dead_) {
      for (Slot& s : slots_) {
        if (s.sym != NoSymbol) setSym(s.code, NoSymbol);
      }
      XSync(dpy_, False);
      XCloseDisplay(dpy_);
    }
    // A broken connection is left as it is: Xlib may not tear it down cleanly.
    dpy_ = nullptr;
    released_.clear();
    watching_ = false;
    counting_ = false;
    lastKey_ = 0;
    slots_.clear();
    map_.clear();
    cells_.clear();
    keyOf_.clear();
  }

  // Reads the keymap: the core table (for the spare key codes) and, through XKB, what each
  // key types with no modifier and with Shift in the current group and lock state.
  void loadMap() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    stale_ = false;
    XDisplayKeycodes(dpy_, &minCode_, &maxCode_);
    int count = maxCode_ - minCode_ + 1;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minCode_), count, &perCode_);
    map_.assign(syms, syms + (syms ? count * perCode_ : 0));
    if (syms) XFree(syms);
    findSpare();
    readLayout();
  }

  void readLayout() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    std::vector<Cell> cells;
    shiftCode_ = 0;
    if (xkb_) {
      XkbStateRec state{};
      XkbDescPtr desc = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      if (desc != nullptr && XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success) {
        // Typed keys are read with the locks the user set (Caps Lock), so the cells are too.
        unsigned locked = state.locked_mods;
        for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
          if (isSlot(code)) continue;
          for (bool shift : {false, true}) {
            unsigned mods = locked | (shift ? ShiftMask : 0);
            unsigned consumed = 0;
            KeySym sym = NoSymbol;
            if (!XkbTranslateKeyCode(desc, static_cast<KeyCode>(code),
                                     XkbBuildCoreState(mods, state.group), &consumed, &sym) ||
                sym == NoSymbol) {
              continue;
            }
            if ((mods & ~consumed & LockMask) != 0) {
              KeySym lower, upper;
              XConvertCase(sym, &lower, &upper);
              sym = upper;
            }
            cells.push_back({static_cast<KeyCode>(code), shift, sym});
            if (!shift && shiftCode_ == 0 && (sym == XK_Shift_L || sym == XK_Shift_R)) {
              shiftCode_ = static_cast<KeyCode>(code);
            }
          }
        }
      }
      if (desc != nullptr) XkbFreeKeyboard(desc, 0, True);
    } else {
      for (int code = minCode_; code <= maxCode_; ++code) {
        if (isSlot(code)) continue;
        for (int column = 0; column < 2 && column < perCode_; ++column) {
          if (KeySym sym = symAt(code, column); sym != NoSymbol) {
            cells.push_back({static_cast<KeyCode>(code), column == 1, sym});
          }
        }
      }
    }
    if (shiftCode_ == 0) shiftCode_ = XKeysymToKeycode(dpy_, XK_Shift_L);
    // Without Shift first, then by key code: the key a symbol is typed by.
    std::unordered_map<KeySym, Cell> keyOf;
    for (bool shift : {false, true}) {
      for (const Cell& c : cells) {
        if (c.shift == shift) keyOf.try_emplace(c.sym, c);
      }
    }
    bool same =
        cells.size() == cells_.size() &&
        std::equal(cells.begin(), cells.end(), cells_.begin(), [](const Cell& a, const Cell& b) {
          return a.code == b.code && a.shift == b.shift && a.sym == b.sym;
        });
    if (!same) ++layoutId_;
    cells_ = std::move(cells);
    keyOf_ = std::move(keyOf);
  }

  KeySym symAt(int code, int column) const EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    size_t i = static_cast<size_t>(code - minCode_) * static_cast<size_t>(perCode_) +
               static_cast<size_t>(column);
    return i < map_.size() ? map_[i] : NoSymbol;
  }

  // Key codes without symbols that are no modifier, and the lent ones that still carry what
  // we gave them. A new keymap may have taken a lent key code or freed it.
  void findSpare() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    std::vector<bool> modifier(256, false);
    if (XModifierKeymap* mods = XGetModifierMapping(dpy_)) {
      for (int k = 0; k < 8 * mods->max_keypermod; ++k) modifier[mods->modifiermap[k]] = true;
      XFreeModifiermap(mods);
    }
    std::vector<Slot> slots;
    for (int code = maxCode_; code >= minCode_; --code) {
      if (modifier[static_cast<size_t>(code)]) continue;
      // The server may keep fewer columns than we set, so a lent key is one whose every
      // symbol is the one we lent it.
      Slot* old = slotAt(code);
      bool empty = true, ours = old != nullptr && old->sym != NoSymbol;
      for (int c = 0; c < perCode_; ++c) {
        KeySym sym = symAt(code, c);
        if (sym == NoSymbol) continue;
        empty = false;
        if (!old || sym != old->sym) ours = false;
      }
      if (empty)
        slots.push_back(
            {static_cast<KeyCode>(code), NoSymbol, old ? old->used : Clock::time_point{}});
      else if (ours) slots.push_back(*old);
    }
    slots_ = std::move(slots);
  }

  // Raw key events of every keyboard, only while a plan is typed: between plans the user's
  // typing would pile up in our queue.
  void selectRawKeys(bool on) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (!xi2_) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
  }

  // A raw key event while counting: one of ours (each of our key events is counted before
  // it is sent), else the user touched the key.
  void tallyRawKey(XGenericEventCookie& cookie) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (!counting_ || XGetEventData(dpy_, &cookie) == False) return;
    if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
      int code = static_cast<XIRawEvent*>(cookie.data)->detail;
      if (code >= 0 && code < 256) {
        size_t i = static_cast<size_t>(code);
        if (ours_[i] > 0) --ours_[i];
        else touched_[i] = true;
      }
    }
    XFreeEventData(dpy_, &cookie);
  }

  // Notes keymap, group and lock changes, and tallies raw key events. Ours change the lent
  // key codes only, and reading the keymap again after one of them changes nothing the typer
  // sees.
  void readEvents() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    while (!dead_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (xi2_ && ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
        tallyRawKey(ev.xcookie);
      } else if (ev.type == MappingNotify) {
        bool ours = ev.xmapping.request == MappingKeyboard && ev.xmapping.count == 1 &&
                    isSlot(ev.xmapping.first_keycode);
        if (!ours) stale_ = true;
      } else if (xkb_ && ev.type == xkbEvent_) {
        auto& any = reinterpret_cast<XkbAnyEvent&>(ev);
        if (any.xkb_type == XkbMapNotify) {
          auto& map = reinterpret_cast<XkbMapNotifyEvent&>(ev);
          bool ours = map.num_key_syms == 1 && isSlot(map.first_key_sym) &&
                      (map.changed & XkbKeyTypesMask) == 0;
          if (!ours) stale_ = true;
        } else if (any.xkb_type == XkbNewKeyboardNotify || any.xkb_type == XkbStateNotify) {
          stale_ = true;
        }
      }
    }
    if (stale_ && !dead_) loadMap();
  }

  Slot* slotAt(int code) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    for (Slot& s : slots_) {
      if (s.code == code) return &s;
    }
    return nullptr;
  }

  bool isSlot(int code) const EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    for (const Slot& s : slots_) {
      if (s.code == code) return true;
    }
    return false;
  }

  Slot* slotWith(KeySym sym) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    for (Slot& s : slots_) {
      if (s.sym == sym) return &s;
    }
    return nullptr;
  }

  // The layout's key for `sym` with no modifier or Shift in the current group, lent keys
  // aside.
  KeyCode findKey(KeySym sym, bool* shift) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    auto it = keyOf_.find(sym);
    if (it == keyOf_.end()) return 0;
    *shift = it->second.shift;
    return it->second.code;
  }

  void setSym(KeyCode code, KeySym sym) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    // Every column, so the key gives `sym` whatever Shift or layout group is active.
    int per = perCode_ < 2 ? 2 : perCode_;
    std::vector<KeySym> row(static_cast<size_t>(per), sym);
    XChangeKeyboardMapping(dpy_, code, per, row.data(), 1);
  }

  // A key code carrying `sym`: a free one, else the one used longest ago once it may be given
  // back. Waits (holding the lock, the give-back thread then waits too) when all are fresh.
  Slot* lend(KeySym sym) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (slots_.empty()) return nullptr;
    Slot* pick = nullptr;
    for (Slot& s : slots_) {
      if (s.sym == NoSymbol) {
        pick = &s;
        break;
      }
      if (pick == nullptr || s.used < pick->used) pick = &s;
    }
    if (pick->sym != NoSymbol) std::this_thread::sleep_until(pick->used + kGiveBack);
    // Twice, a moment apart: libX11's XKB code in the receiving client can drop a keymap
    // change that arrives while it is still taking in the one before (the key then gives no
    // symbol, seen here with Xlib clients and not with core-protocol ones); the second notice
    // of the same change makes it fetch the key again.
    setSym(pick->code, sym);
    XSync(dpy_, False);
    std::this_thread::sleep_for(kSecondNotice);
    setSym(pick->code, sym);
    XSync(dpy_, False);
    pick->sym = sym;
    startGiveBack();
    return pick;
  }

  void startGiveBack() EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    if (giveBack_.joinable()) return;
    giveBack_ = std::thread([this] {
      tl::MutexLock lock(nativeMu);
      for (;;) {
        Clock::time_point next = Clock::time_point::max(), now = Clock::now();
        bool changed = false;
        for (Slot& s : slots_) {
          if (s.sym == NoSymbol || dpy_ == nullptr || dead_) continue;
          if (now >= s.used + kGiveBack) {
            setSym(s.code, NoSymbol);
            s.sym = NoSymbol;
            changed = true;
          } else if (s.used + kGiveBack < next) {
            next = s.used + kGiveBack;
          }
        }
        if (changed) XSync(dpy_, False);
        if (next == Clock::time_point::max()) wake_.Wait(lock);
        else (void)wake_.WaitUntil(lock, next);
      }
    });
  }

  // A key that locks (Caps, Shift, Num, Scroll Lock): its state is no key held.
  bool lockKey(KeyCode code) const EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    for (int c = 0; c < perCode_; ++c) {
      KeySym sym = symAt(code, c);
      if (sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock ||
          sym == XK_Scroll_Lock)
        return true;
    }
    return false;
  }

  // The top-level window of `w` (the child of the root it is in), or `w` itself for None
  // and PointerRoot.
  Window topOf(Window w) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    Window root = DefaultRootWindow(dpy_);
    while (w != None && w != PointerRoot && w != root && !dead_) {
      Window parent = None, r, *kids = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy_, w, &r, &parent, &kids, &n) == 0) break;
      if (kids) XFree(kids);
      if (parent == root || parent == None) break;
      w = parent;
    }
    return w;
  }

  Window activeWindow(Window root) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    Atom prop = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    Window w = None;
    if (XGetWindowProperty(dpy_, root, prop, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
      w = *reinterpret_cast<Window*>(data);
    }
    if (data) XFree(data);
    return w;
  }

  std::string textProperty(Window w, const char* name) EXCLUSIVE_LOCKS_REQUIRED(nativeMu) {
    XTextProperty prop{};
    std::string out;
    if (XGetTextProperty(dpy_, w, &prop, XInternAtom(dpy_, name, False)) != 0 && prop.value) {
      char** list = nullptr;
      int n = 0;
      if (Xutf8TextPropertyToTextList(dpy_, &prop, &list, &n) >= Success && n > 0 && list) {
        out = list[0];
      }
      if (list) XFreeStringList(list);
      XFree(prop.value);
    }
    return out;
  }

  Display* dpy_ GUARDED_BY(nativeMu) = nullptr;
  std::string name_ GUARDED_BY(nativeMu);
  bool dead_ GUARDED_BY(nativeMu) = false;
  bool xtest_ GUARDED_BY(nativeMu) = false;
  bool xkb_ GUARDED_BY(nativeMu) = false;
  int xkbEvent_ GUARDED_BY(nativeMu) = 0;
  // the server has XInput 2: raw key events tell held keys let go
  bool xi2_ GUARDED_BY(nativeMu) = false;
  int xiOpcode_ GUARDED_BY(nativeMu) = 0;
  bool stale_ GUARDED_BY(nativeMu) = false;
  int minCode_ GUARDED_BY(nativeMu) = 8;
  int maxCode_ GUARDED_BY(nativeMu) = 255;
  int perCode_ GUARDED_BY(nativeMu) = 1;
  std::vector<KeySym> map_ GUARDED_BY(nativeMu);
  // the layout's keys, as readLayout found them
  std::vector<Cell> cells_ GUARDED_BY(nativeMu);
  // the key each symbol is typed by
  std::unordered_map<KeySym, Cell> keyOf_ GUARDED_BY(nativeMu);
  // counts the changes of cells_ (0: none read)
  uint64_t layoutId_ GUARDED_BY(nativeMu) = 0;
  KeyCode shiftCode_ GUARDED_BY(nativeMu) = 0;
  // the key code posted last, Shift aside
  KeyCode lastKey_ GUARDED_BY(nativeMu) = 0;
  // whether it had Shift around it
  bool lastShift_ GUARDED_BY(nativeMu) = false;
  // between beginTyping and endTyping
  bool watching_ GUARDED_BY(nativeMu) = false;
  // the focus as the last round trip read it
  Window focus_ GUARDED_BY(nativeMu) = None;
  // its top-level window at beginTyping
  Window top_ GUARDED_BY(nativeMu) = None;
  // top_ is no longer the focus's top-level window
  bool frontChanged_ GUARDED_BY(nativeMu) = false;
  // the user's modifier keys let go by beginTyping
  std::vector<KeyCode> released_ GUARDED_BY(nativeMu);
  // raw key events are tallied (between the two)
  bool counting_ GUARDED_BY(nativeMu) = false;
  // raw key events of ours still to come, by key code
  std::array<uint32_t, 256> ours_ GUARDED_BY(nativeMu){};
  // key codes the user pressed or let go meanwhile
  std::array<bool, 256> touched_ GUARDED_BY(nativeMu){};
  std::vector<Slot> slots_ GUARDED_BY(nativeMu);
  std::thread giveBack_ GUARDED_BY(nativeMu);
  tl::CondVar wake_;
};

// The X key symbol of a character: Latin-1 ones are their own code, control characters the
// matching function keys, all others the Unicode symbol range.
KeySym symOf(char32_t cp) {
  switch (cp) {
    case '\b': return XK_BackSpace;
    case '\t': return XK_Tab;
    case '\n':
    case '\r': return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

}  // namespace

namespace tl::sys {

bool x11DisplayReachable() {
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.connect();
}

}  // namespace tl::sys

extern "C" {

void tl_typing_begin(void) {
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  c.beginTyping();
}

void tl_typing_end(void) {
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  c.endTyping();
}

int tl_post_key(tl::sys::Key key) {
  KeySym sym = key == tl::sys::Key::Return ? XK_Return
               : key == tl::sys::Key::Tab  ? XK_Tab
                                           : NoSymbol;
  if (sym == NoSymbol) return 0;
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.trusted() ? c.typeSym(sym) : 0;
}

int tl_layout_keys(uint64_t known, tl_layout_key* out, int capacity, uint64_t* id) {
  if (out == nullptr || id == nullptr || capacity < 0) return -1;
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.layoutKeys(known, out, capacity, id);
}

int tl_post_layout_key(uint16_t code, int mods) {
  if (code > 255 || (mods & ~1) != 0) return 0;
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.pressLayoutKey(static_cast<KeyCode>(code), (mods & 1) != 0);
}

int tl_post_unicode(const uint16_t* units, int count) {
  if (units == nullptr || count < 1 || count > 2) return 0;
  char32_t cp = units[0];
  if (count == 2) {
    if (units[0] < 0xD800 || units[0] > 0xDBFF || units[1] < 0xDC00 || units[1] > 0xDFFF) return 0;
    cp = 0x10000 + ((char32_t(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  } else if (cp >= 0xD800 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.trusted() ? c.typeSym(symOf(cp)) : 0;
}

int tl_ax_trusted(int) {
  // X11 has no permission prompt: the test is whether events can be posted at all.
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  return c.trusted() ? 1 : 0;
}

char* tl_front_app(void) {
  Conn& c = Conn::get();
  tl::MutexLock lock(nativeMu);
  if (!c.connect()) return nullptr;
  std::string name = c.frontApp();
  return name.empty() ? nullptr : strdup(name.c_str());
}

}  // extern "C"
