// The macOS back end's questions to AppKit and Foundation: the user's defaults
// (NSUserDefaults), the default browser (NSWorkspace URLForApplicationToOpenURL:) and the
// system's version (@available). Compiled with ARC.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "sys/mac/system_mac.h"
#include "sys/macwording.h"

namespace tl::sys {

namespace {
NSString* const kPromptAsked = @"AccessibilityPromptAsked";
}  // namespace

bool accessibilityPromptAsked() {
  @autoreleasepool {
    return [[NSUserDefaults standardUserDefaults] boolForKey:kPromptAsked];
  }
}

void noteAccessibilityPromptAsked() {
  @autoreleasepool {
    [[NSUserDefaults standardUserDefaults] setBool:YES forKey:kPromptAsked];
  }
}

std::string defaultBrowserApp() {
  @autoreleasepool {
    // The http handler, not the handler of .html files, which may be an editor.
    NSURL* page = [NSURL URLWithString:@"http://127.0.0.1/"];
    NSURL* app =
        page != nil ? [[NSWorkspace sharedWorkspace] URLForApplicationToOpenURL:page] : nil;
    const char* path = app != nil ? [[app path] fileSystemRepresentation] : nullptr;
    return path != nullptr ? std::string(path) : std::string();
  }
}

std::string ForThisMac(std::string_view text) {
  if (@available(macOS 13.0, *)) return std::string(text);
  return MacSettingsWording(text, 12);
}

}  // namespace tl::sys
