// The macOS menu-bar facility: an NSStatusItem with an NSMenu, run by NSApplication on the
// main thread. Calls from other threads are queued onto the main queue in order, so an
// item is always created before it is changed. Compiled with ARC.
#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "sys/tray.h"
#include "sys/macwording.h"

namespace tl::sys {
class MacTray;
}

@interface TLTrayTarget : NSObject <NSApplicationDelegate>
@property(nonatomic, assign) tl::sys::MacTray* owner;
- (void)clicked:(NSMenuItem*)sender;
@end

namespace tl::sys {

class MacTray final : public Tray {
 public:
  void Run(std::function<void()> ready, std::function<void()> exit) override {
    ready_ = std::move(ready);
    exit_ = std::move(exit);
    @autoreleasepool {
      NSApplication* app = [NSApplication sharedApplication];
      // A menu-bar program: no Dock icon, no main menu (LSUIElement says the same).
      [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
      // The login item starts the program; "Reopen windows when logging back in" must not
      // start a second copy beside it.
      [app disableRelaunchOnLogin];
      target_ = [[TLTrayTarget alloc] init];
      target_.owner = this;
      app.delegate = target_;
      // Out of App Nap while the program waits for scans: napped, a menu-bar program with no
      // window would take a scan's events seconds late (NSProcessInfo
      // beginActivityWithOptions:reason:). Idle system sleep stays allowed.
      id<NSObject> awake = [[NSProcessInfo processInfo]
          beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                            reason:@"Waiting for scans from paired phones"];
      [app run];
      [[NSProcessInfo processInfo] endActivity:awake];
    }
    if (readyThread_.joinable()) readyThread_.join();
  }

  // Called on the main thread once NSApplication has finished launching.
  void launched() {
    status_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSSquareStatusItemLength];
    menu_ = [[NSMenu alloc] initWithTitle:@"Tallowin"];
    menu_.autoenablesItems = NO;
    // With a menu set, both a left and a right click open it.
    status_.menu = menu_;
    readyThread_ = std::thread([this] {
      if (ready_) ready_();
    });
  }

  // Called on the main thread when the system asks the program to end (logout, shutdown):
  // the quit work, after which AppKit ends the process (see applicationWillTerminate:).
  void terminating() {
    if (exit_) exit_();
  }

  void clicked(NSInteger tag) {
    std::function<void(Item)> r;
    {
      MutexLock lk(mu_);
      r = receiver_;
    }
    if (r) r(static_cast<Item>(tag));
  }

  void SetTemplateIcon(std::string_view png) override {
    NSData* data = [NSData dataWithBytes:png.data() length:png.size()];
    onMain(^{
      NSImage* image = [[NSImage alloc] initWithData:data];
      if (image == nil) return;
      image.size = NSMakeSize(16, 16);
      // Not the dot syntax: in Objective-C++ `.template` is read as the C++ keyword.
      [image setTemplate:YES];
      status_.button.image = image;
    });
  }

  void SetTooltip(const std::string& text) override {
    NSString* s = str(text);
    onMain(^{
      status_.button.toolTip = s;
    });
  }

  Item AddItem(const std::string& title, const std::string& tooltip) override {
    return add(title, tooltip, false, false);
  }
  Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    return add(title, tooltip, true, checked);
  }

  void AddSeparator() override {
    onMain(^{
      [menu_ addItem:[NSMenuItem separatorItem]];
    });
  }

  void Hide(Item item) override {
    withItem(item, ^(NSMenuItem* m) {
      m.hidden = YES;
    });
  }
  void Show(Item item) override {
    withItem(item, ^(NSMenuItem* m) {
      m.hidden = NO;
    });
  }
  void SetChecked(Item item, bool checked) override {
    withItem(item, ^(NSMenuItem* m) {
      m.state = checked ? NSControlStateValueOn : NSControlStateValueOff;
    });
  }
  void SetTitle(Item item, const std::string& title) override {
    NSString* s = str(title);
    withItem(item, ^(NSMenuItem* m) {
      m.title = s;
    });
  }

  void OnClick(std::function<void(Item)> receiver) override {
    MutexLock lk(mu_);
    receiver_ = std::move(receiver);
  }

  void Quit() override {
    if (quitting_.exchange(true)) return;
    onMain(^{
      stopLoop();
    });
  }

 private:
  // Worded for this macOS: its settings were "System Preferences" before macOS 13.
  static NSString* str(const std::string& text) {
    std::string s = sys::ForThisMac(text);
    NSString* out = [[NSString alloc] initWithBytes:s.data()
                                             length:s.size()
                                           encoding:NSUTF8StringEncoding];
    return out != nil ? out : @"";
  }

  static void onMain(dispatch_block_t block) {
    if ([NSThread isMainThread]) {
      block();
    } else {
      dispatch_async(dispatch_get_main_queue(), block);
    }
  }

  Item add(const std::string& title, const std::string& tooltip, bool checkable, bool checked) {
    Item handle = next_.fetch_add(1);
    NSString* t = str(title);
    NSString* tip = tooltip.empty() ? nil : str(tooltip);
    onMain(^{
      NSMenuItem* m = [[NSMenuItem alloc] initWithTitle:t
                                                 action:@selector(clicked:)
                                          keyEquivalent:@""];
      m.target = target_;
      m.tag = handle;
      m.enabled = YES;
      if (tip != nil) m.toolTip = tip;
      if (checkable) m.state = checked ? NSControlStateValueOn : NSControlStateValueOff;
      [menu_ addItem:m];
      items_[handle] = m;
    });
    return handle;
  }

  void withItem(Item item, void (^change)(NSMenuItem*)) {
    onMain(^{
      auto it = items_.find(item);
      if (it != items_.end()) change(it->second);
    });
  }

  // Ends [NSApp run]. stop: takes effect only after the next event, so one is posted.
  static void stopLoop() {
    [NSApp stop:nil];
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
  }

  std::function<void()> ready_, exit_;
  std::thread readyThread_;
  Mutex mu_;
  std::function<void(Item)> receiver_ GUARDED_BY(mu_);
  std::atomic<Item> next_{1};
  std::atomic<bool> quitting_{false};
  // Touched on the main thread only.
  TLTrayTarget* target_ = nil;
  NSStatusItem* status_ = nil;
  NSMenu* menu_ = nil;
  std::map<Item, NSMenuItem*> items_;
};

std::unique_ptr<Tray> NewTray() { return std::make_unique<MacTray>(); }

}  // namespace tl::sys

@implementation TLTrayTarget
- (void)applicationDidFinishLaunching:(NSNotification*)note {
  self.owner->launched();
}
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  // A logout, restart or shutdown waits for this answer, and NSTerminateCancel would cancel
  // it for the whole session. Nothing needs saving: every change was saved when made.
  self.owner->terminating();
  return NSTerminateNow;
}
- (void)applicationWillTerminate:(NSNotification*)note {
  // AppKit calls exit() next, which runs static destructors while the services' threads
  // still use them. End as main() ends the program instead; the instance lock goes with
  // the process.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}
- (void)clicked:(NSMenuItem*)sender {
  self.owner->clicked(sender.tag);
}
@end
