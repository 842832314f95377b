// Declarations of the Apple calls the macOS back ends use, for tools/mac-syntax-check.sh
// only: it type-checks the Objective-C++ and mac/ files on Linux against GNUstep's AppKit
// and Foundation and this header. Apple's SDK headers are not used (their licence limits
// them to Apple hardware); each declaration here is written from the documentation page
// named beside it (developer.apple.com/documentation/...). Constant values are placeholders:
// nothing built against this header ever runs. The real build on a Mac uses the SDK.
#pragma once
#pragma clang system_header

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- CoreFoundation -------------------------------------------------------------------
// corefoundation/boolean, corefoundation/cfindex, corefoundation/unichar
typedef unsigned char Boolean;
typedef long CFIndex;
typedef uint16_t UniChar;
// corefoundation/unicharcount
typedef unsigned long UniCharCount;
// corefoundation/cftyperef
typedef const void* CFTypeRef;
// corefoundation/cfallocator, corefoundation/kcfallocatordefault
typedef const struct __CFAllocator* CFAllocatorRef;
extern const CFAllocatorRef kCFAllocatorDefault;
// corefoundation/cfstring, corefoundation/cfstr
typedef const struct __CFString* CFStringRef;
CFStringRef __CFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
// corefoundation/cfboolean, corefoundation/kcfbooleantrue
typedef const struct __CFBoolean* CFBooleanRef;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
// corefoundation/cfdictionary, corefoundation/cfdictionarykeycallbacks,
// corefoundation/cfdictionaryvaluecallbacks, corefoundation/kcftypedictionarykeycallbacks,
// corefoundation/kcftypedictionaryvaluecallbacks
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct CFDictionaryKeyCallBacks CFDictionaryKeyCallBacks;
typedef struct CFDictionaryValueCallBacks CFDictionaryValueCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
// corefoundation/cfdictionarycreate(_:_:_:_:_:_:)
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
// corefoundation/cfrelease
void CFRelease(CFTypeRef cf);
// corefoundation/cfrunloop, corefoundation/cfrunloopgetmain(), corefoundation/cfrunlooprun(),
// corefoundation/cfrunloopstop(_:)
typedef struct __CFRunLoop* CFRunLoopRef;
CFRunLoopRef CFRunLoopGetMain(void);
void CFRunLoopRun(void);
void CFRunLoopStop(CFRunLoopRef rl);

// ---- CoreGraphics (Quartz Event Services) ---------------------------------------------
// coregraphics/cgevent, coregraphics/cgeventsource, coregraphics/cgkeycode,
// coregraphics/cgeventflags, coregraphics/cgeventtaplocation
typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef uint16_t CGKeyCode;
typedef uint64_t CGEventFlags;
typedef uint32_t CGEventTapLocation;
enum { kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2 };
// coregraphics/cgevent/init(keyboardeventsource:virtualkey:keydown:) (CGEventCreateKeyboardEvent)
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
// coregraphics/cgevent/flags (CGEventSetFlags)
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
// coregraphics/cgevent/keyboardsetunicodestring(stringlength:unicodestring:)
void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength,
                                     const UniChar* unicodeString);
// coregraphics/cgevent/post(tap:) (CGEventPost)
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
// coregraphics/cgeventtimestamp, coregraphics/cgevent/timestamp
typedef uint64_t CGEventTimestamp;
CGEventTimestamp CGEventGetTimestamp(CGEventRef event);
void CGEventSetTimestamp(CGEventRef event, CGEventTimestamp timestamp);
// coregraphics/cgeventfield/keyboardeventautorepeat, coregraphics/cgevent/setintegervaluefield(_:value:)
typedef uint32_t CGEventField;
enum { kCGKeyboardEventAutorepeat = 8 };
void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);

// ---- ApplicationServices (Accessibility) ----------------------------------------------
// applicationservices/1460720-axisprocesstrusted (AXIsProcessTrusted)
Boolean AXIsProcessTrusted(void);
// applicationservices/1459186-axisprocesstrustedwithoptions (AXIsProcessTrustedWithOptions)
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
// applicationservices/kaxtrustedcheckoptionprompt
extern const CFStringRef kAXTrustedCheckOptionPrompt;
// applicationservices/axerror, applicationservices/axuielement_h
typedef int32_t AXError;
enum { kAXErrorSuccess = 0 };
typedef const struct __AXUIElement* AXUIElementRef;
// applicationservices/1462095-axuielementcreatesystemwide
AXUIElementRef AXUIElementCreateSystemWide(void);
// applicationservices/1462085-axuielementcopyattributevalue
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value);
// applicationservices/1459374-axuielementgetpid
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);
// applicationservices/1462066-axuielementsetmessagingtimeout
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds);
// applicationservices/kaxfocusedapplicationattribute: the attribute "AXFocusedApplication"
#define kAXFocusedApplicationAttribute CFSTR("AXFocusedApplication")

// ---- Dispatch -------------------------------------------------------------------------
// dispatch/dispatch_block_t, dispatch/dispatch_queue_t, dispatch/dispatch_get_main_queue(),
// dispatch/dispatch_async
typedef void (^dispatch_block_t)(void);
typedef struct dispatch_queue_s* dispatch_queue_t;
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// dispatch/dispatch_once_t, dispatch/dispatch_once
typedef intptr_t dispatch_once_t;
void dispatch_once(dispatch_once_t* predicate, dispatch_block_t block);

// ---- dyld, libc -----------------------------------------------------------------------
// dyld(3) manual page: _NSGetExecutablePath
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
// fcntl(2) manual page: F_FULLFSYNC, F_GETPATH
#ifndef F_FULLFSYNC
#define F_FULLFSYNC 1051
#endif
#ifndef F_GETPATH
#define F_GETPATH 1050
#endif
// posix_spawnattr_setflags(2) manual page: POSIX_SPAWN_CLOEXEC_DEFAULT
#ifndef POSIX_SPAWN_CLOEXEC_DEFAULT
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#endif
// setsockopt(2) manual page: SO_NOSIGPIPE
#ifndef SO_NOSIGPIPE
#define SO_NOSIGPIPE 0x1022
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- AppKit members GNUstep lacks -----------------------------------------------------
#ifdef __OBJC__
#import <AppKit/AppKit.h>

// appkit/nsevent/eventtype/applicationdefined
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;

@interface NSApplication (TLAppleDocs)
// appkit/nsapplication/setactivationpolicy(_:)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
// appkit/nsapplication/disablerelaunchonlogin()
- (void)disableRelaunchOnLogin;
@end

// appkit/nsimage/istemplate: a property named with a C++ keyword, so Objective-C++ can reach
// it through its accessor methods only.
@interface NSImage (TLAppleDocs)
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

@interface NSStatusItem (TLAppleDocs)
// appkit/nsstatusitem/button
@property(readonly, strong) NSStatusBarButton* button;
@end

// appkit/nsworkspace/didactivateapplicationnotification
extern NSString* const NSWorkspaceDidActivateApplicationNotification;

@interface NSMenuItem (TLAppleDocs)
// appkit/nsmenuitem/ishidden
@property(getter=isHidden) BOOL hidden;
@end
@interface NSWorkspace (TLAppleDocs)
// appkit/nsworkspace/urlforapplication(toopen:) (URLForApplicationToOpenURL:)
- (NSURL*)URLForApplicationToOpenURL:(NSURL*)url;
@end

// ---- ServiceManagement ----------------------------------------------------------------
// servicemanagement/smappservice, servicemanagement/smappservice/status-swift.enum
typedef NSInteger SMAppServiceStatus;
enum {
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3
};
@interface SMAppService : NSObject
// servicemanagement/smappservice/statusforlegacyplist(at:)
+ (SMAppServiceStatus)statusForLegacyPlistAtURL:(NSURL*)url;
// servicemanagement/smappservice/agent(plistname:) (agentServiceWithPlistName:)
+ (instancetype)agentServiceWithPlistName:(NSString*)plistName;
// servicemanagement/smappservice/status-swift.property
@property(readonly) SMAppServiceStatus status;
// servicemanagement/smappservice/register() (registerAndReturnError:)
- (BOOL)registerAndReturnError:(NSError**)error;
// servicemanagement/smappservice/unregister() (unregisterAndReturnError:)
- (BOOL)unregisterAndReturnError:(NSError**)error;
@end
#endif  // __OBJC__
