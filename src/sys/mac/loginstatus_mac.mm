// The login item's state as macOS keeps it. From macOS 13 on, the user can switch a launch
// agent off in System Settings > General > Login Items while its file stays where it is;
// Service Management tells its state (SMAppService statusForLegacyPlistAtURL:), and registers
// the agent that ships inside the app bundle (SMAppService agentServiceWithPlistName:).
// Compiled with ARC.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include "sys/loginitem.h"

namespace tl::sys {

namespace {

NSString* servicePlistName() {
  return [[NSString alloc] initWithBytes:LoginServicePlist.data()
                                  length:LoginServicePlist.size()
                                encoding:NSUTF8StringEncoding];
}

// A program run from the build folder, outside its bundle, has no agent to register.
bool bundleHasService() {
  NSString* bundle = [[NSBundle mainBundle] bundlePath];
  if (bundle == nil) return false;
  NSString* plist = [[bundle stringByAppendingPathComponent:@"Contents/Library/LaunchAgents"]
      stringByAppendingPathComponent:servicePlistName()];
  return [[NSFileManager defaultManager] fileExistsAtPath:plist];
}

std::string describe(NSError* err) {
  if (err == nil) return "unknown error";
  const char* text = [[err localizedDescription] UTF8String];
  return text != nullptr ? text : "unknown error";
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

Result<bool> setLoginService(bool on) {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      if (!bundleHasService()) return false;
      SMAppService* service = [SMAppService agentServiceWithPlistName:servicePlistName()];
      SMAppServiceStatus status = service.status;
      NSError* err = nil;
      if (on) {
        // Registering starts the agent at once: doing it again at every start would start
        // a second copy each time.
        if (status == SMAppServiceStatusEnabled) return true;
        if (![service registerAndReturnError:&err]) {
          NSLog(@"Tallowin: login item: registration failed (%@); the launch agent file is used",
                [err localizedDescription]);
          return Fail("login item: " + describe(err));
        }
        if (service.status == SMAppServiceStatusRequiresApproval) {
          NSLog(@"Tallowin: login item: waits for approval in System Settings > General > "
                @"Login Items; the launch agent file is used");
          return Fail("login item: waiting for approval in Login Items");
        }
        return true;
      }
      if (status == SMAppServiceStatusNotRegistered || status == SMAppServiceStatusNotFound) {
        return true;
      }
      if (![service unregisterAndReturnError:&err]) {
        NSLog(@"Tallowin: login item: unregistration failed (%@)", [err localizedDescription]);
        return Fail("login item: " + describe(err));
      }
      return true;
    }
  }
  return false;
}

bool loginServiceEnabled() {
  if (@available(macOS 13.0, *)) {
    @autoreleasepool {
      if (!bundleHasService()) return false;
      return [SMAppService agentServiceWithPlistName:servicePlistName()].status ==
             SMAppServiceStatusEnabled;
    }
  }
  return false;
}

}  // namespace tl::sys
