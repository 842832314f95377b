// Whether macOS lets the launch agent run. From macOS 13 on, the user can switch a launch
// agent off in System Settings > General > Login Items while its file stays where it is;
// Service Management tells its state (SMAppService statusForLegacyPlistAtURL:). Compiled
// with ARC.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include "sys/loginitem.h"

namespace tl::sys {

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

}  // namespace tl::sys
