// The native routines on macOS: keyboard events through CoreGraphics, the Accessibility
// test through ApplicationServices, the frontmost application through AppKit.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

#include <cstdlib>
#include <cstring>

#include "sys/native.h"

namespace {

// Creates the key-down and key-up events of `code` with no modifier flags, so a key the
// user holds does not combine with them, and gives `units` to both when not null. Posts
// both at the HID event tap. 1 on success, 0 when an event could not be created.
int post(CGKeyCode code, const UniChar* units, UniCharCount count) {
  CGEventRef down = CGEventCreateKeyboardEvent(nullptr, code, true);
  CGEventRef up = CGEventCreateKeyboardEvent(nullptr, code, false);
  if (down == nullptr || up == nullptr) {
    if (down != nullptr) CFRelease(down);
    if (up != nullptr) CFRelease(up);
    return 0;
  }
  CGEventSetFlags(down, 0);
  CGEventSetFlags(up, 0);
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

int tl_post_key(uint16_t code) { return post(code, nullptr, 0); }

int tl_post_unicode(const uint16_t* units, int count) {
  if (units == nullptr || count <= 0) return 0;
  return post(0, reinterpret_cast<const UniChar*>(units), static_cast<UniCharCount>(count));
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

char* tl_front_app(void) {
  char* out = nullptr;
  // Its own pool: callers run on threads that have none.
  @autoreleasepool {
    NSRunningApplication* app = [[NSWorkspace sharedWorkspace] frontmostApplication];
    NSString* name = app != nil ? [app localizedName] : nil;
    const char* utf8 = name != nil ? [name UTF8String] : nullptr;
    if (utf8 != nullptr) out = strdup(utf8);
  }
  return out;
}

}  // extern "C"
