// The login item's state as macOS keeps it. The login item is the launch agent file in
// ~/Library/LaunchAgents on every macOS: it passes --background, so a login start opens no
// page, and removing it never ends the running copy. From macOS 13 on, the user can switch
// such a file off in System Settings > General > Login Items while it stays where it is;
// Service Management tells its state (SMAppService statusForLegacyPlistAtURL:).
//
// Earlier builds registered an agent inside the app bundle instead (SMAppService
// agentServiceWithPlistName:). That way was dropped: its registration starts a second copy at
// once (which opened the page), unregistering it ends the copy it started (SMAppService
// unregister), and after an approval in Login Items it ran beside the file. A registration
// left from those builds is removed here, so only one item starts the program.
// Compiled with ARC.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include <cstdlib>
#include <string_view>

#include "sys/loginitem.h"

namespace tl::sys {

namespace {

NSString* servicePlistName() {
  return [[NSString alloc] initWithBytes:LoginServicePlist.data()
                                  length:LoginServicePlist.size()
                                encoding:NSUTF8StringEncoding];
}

std::string describe(NSError* err) {
  if (err == nil) return "unknown error";
  const char* text = [[err localizedDescription] UTF8String];
  return text != nullptr ? text : "unknown error";
}

// Whether launchd started this process as the old bundle agent (it names the job it started
// in XPC_SERVICE_NAME): unregistering that agent would end this very copy.
bool startedByOldAgent() {
  const char* job = std::getenv("XPC_SERVICE_NAME");
  std::string_view plist = LoginServicePlist;
  std::string_view label = plist.substr(0, plist.rfind(".plist"));
  return job != nullptr && label == job;
}

}  // namespace

bool autoStartAllowed(const std::string& path) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      NSString* p = [NSString stringWithUTF8String:path.c_str()];
      if (p == nil) return true;
      // A file written in this session may not be known yet (not registered, not found):
      // it takes effect at the next login, so it counts as on. Only the user's switch is off.
      return [SMAppService statusForLegacyPlistAtURL:[NSURL fileURLWithPath:p]] !=
             SMAppServiceStatusRequiresApproval;
    }
  }
  return true;
}

Result<bool> setLoginService(bool) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      SMAppService* old = [SMAppService agentServiceWithPlistName:servicePlistName()];
      SMAppServiceStatus status = old.status;
      if (status != SMAppServiceStatusEnabled && status != SMAppServiceStatusRequiresApproval) {
        return false;
      }
      // Left for a start that launchd did not make. This bundle has no agent, so the old
      // registration starts nothing any more; only a copy of an earlier build can be its job.
      if (startedByOldAgent()) return false;
      NSError* err = nil;
      if (![old unregisterAndReturnError:&err]) {
        NSLog(@"Tallowin: login item: the old registration could not be removed (%@)",
              [err localizedDescription]);
        return Fail("login item: " + describe(err));
      }
    }
  }
  return false;
}

bool loginServiceEnabled() {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      // An old registration still starts the program until it is removed.
      return [SMAppService agentServiceWithPlistName:servicePlistName()].status ==
             SMAppServiceStatusEnabled;
    }
  }
  return false;
}

}  // namespace tl::sys
