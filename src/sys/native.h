#pragma once

// The few native routines the platform layer calls for what no command-line tool can do.
// One definition per back end: mac/native_mac.mm (CoreGraphics, ApplicationServices,
// AppKit) and linux/x11_linux.cpp (X11 and XTest on the display named by DISPLAY).

#include <cstdint>

#include "base/mutex.h"

namespace tl::sys {
// The keys a plan posts as real key presses, by name: each back end maps them to its own key
// codes (macOS virtual key codes, X key symbols).
enum class Key : uint8_t { Return, Tab };

// The back end's lock (Linux: the X connection and every Xlib call; macOS: the layout as last
// read). The routines below take it as they need it and let go before they return, so a
// caller never holds it around them; a lock of the caller's held around them is ordered
// before it. Never destroyed: the back ends' own threads may still take it at exit.
extern Mutex& nativeMu;
}  // namespace tl::sys

extern "C" {

// Brackets the keys of one plan. tl_typing_begin lets go of the modifier keys the user holds
// (Linux: Shift, Control and Mod1-Mod5 keys through XTest, lock keys aside; macOS: nothing,
// since every event carries its own flags) and notes the window in front (Linux: the
// focus's top-level window; macOS: a count of application activations). Until
// tl_typing_end, a post finds out whether another window came to the front since then
// (Linux: from the round trip each key makes anyway; macOS: from the count) and, if so,
// posts nothing and returns -1. tl_typing_end presses again the keys tl_typing_begin let go.
void tl_typing_begin(void) LOCKS_EXCLUDED(tl::sys::nativeMu);
void tl_typing_end(void) LOCKS_EXCLUDED(tl::sys::nativeMu);

// Posts a key-down and a key-up event of key `key` with no modifier flags. Returns 1 when both were posted, 0 when an
// event could not be created, -1 when another window came to the front (see above).
// Pressed twice in a row, a key's second down event is stamped strictly later than its up
// event, so no application takes the two presses for one held key's repeat.
int tl_post_key(tl::sys::Key key) LOCKS_EXCLUDED(tl::sys::nativeMu);

// One cell of the current keyboard layout: what key `code` types while the modifiers `mods`
// are held (bits of sys/layout.h: 1 Shift, 2 Option or AltGr, 4 Command, 8 Control).
typedef struct {
  uint16_t code;  // the system's key code (macOS virtual key code; X key code)
  uint8_t mods;
  uint8_t dead;  // 1 for a dead key
  uint32_t ch;   // the one character it types; 0 when none or more than one
} tl_layout_key;

// Reads the keyboard layout in use now. Sets `*id` to its identity, which changes whenever the
// layout does (on Linux also the keymap, its group or the locked modifiers). When that equals
// `known`, writes nothing and returns 0; otherwise writes up to `capacity` cells to `out` and
// returns how many. -1 when the layout cannot be read as keys (no display; an input source
// without key layout data): then every character goes by tl_post_unicode.
int tl_layout_keys(uint64_t known, tl_layout_key* out, int capacity, uint64_t* id)
    LOCKS_EXCLUDED(tl::sys::nativeMu);

// Posts the layout's key `code` (a code tl_layout_keys gave) down and up with exactly the
// modifiers `mods` (0, or 1 for Shift, which is pressed and released around the key); keys the
// user holds do not combine with it. Returns 1, 0 or -1 as tl_post_key.
int tl_post_layout_key(uint16_t code, int mods) LOCKS_EXCLUDED(tl::sys::nativeMu);

// Posts a key-down and a key-up event that carry the `count` UTF-16 code units at `units`
// as their text (one character: one unit, or a surrogate pair). Returns 1, 0 or -1 as
// tl_post_key.
int tl_post_unicode(const uint16_t* units, int count) LOCKS_EXCLUDED(tl::sys::nativeMu);

// 1 when this process may post keyboard events, else 0. A `prompt` other than 0 also asks
// the system to show its own permission prompt where it has one.
int tl_ax_trusted(int prompt) LOCKS_EXCLUDED(tl::sys::nativeMu);

// The frontmost application's name as a newly allocated UTF-8 string that the caller frees
// with free(), or null when there is none.
char* tl_front_app(void) LOCKS_EXCLUDED(tl::sys::nativeMu);

}  // extern "C"
