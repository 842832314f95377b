#pragma once

// The few native routines the platform layer calls for what no command-line tool can do.
// One definition per back end: mac/native_mac.mm (CoreGraphics, ApplicationServices,
// AppKit) and linux/x11_linux.cpp (X11 and XTest on the display named by DISPLAY).

#include <cstdint>

extern "C" {

// Posts a key-down and a key-up event of virtual key code `code` (macOS numbering: 36 is
// Return, 48 is Tab) with no modifier flags. Returns 1 when both were posted, 0 when an
// event could not be created.
int tl_post_key(uint16_t code);

// Posts a key-down and a key-up event that carry the `count` UTF-16 code units at `units`
// as their text (one character: one unit, or a surrogate pair). Returns 1 or 0 as above.
int tl_post_unicode(const uint16_t* units, int count);

// 1 when this process may post keyboard events, else 0. A `prompt` other than 0 also asks
// the system to show its own permission prompt where it has one.
int tl_ax_trusted(int prompt);

// The frontmost application's name as a newly allocated UTF-8 string that the caller frees
// with free(), or null when there is none.
char* tl_front_app(void);

}  // extern "C"
