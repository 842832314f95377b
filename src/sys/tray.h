#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tl::sys {

// A menu-bar status item with its menu and the event loop that runs it. One back end per
// platform (mac/tray_mac.mm: NSStatusItem; linux/tray_linux.cpp: a StatusNotifierItem on
// the D-Bus session bus, the same menu without an icon when no tray host is there), chosen
// in CMake. Every operation but Run may be called from any thread; the back
// end carries item changes over to its loop's thread.
class Tray {
 public:
  using Item = int;  // handle of one menu item, given by AddItem or AddCheckItem

  virtual ~Tray() = default;

  // Runs the facility on the calling thread, which must be the process's main thread, and
  // returns once the loop has ended after Quit. `ready` is called once, on a thread of its
  // own, when the status item exists; `exit` when the system terminates the program (for
  // example at logout), after which Run returns, or, on macOS, the process ends at once
  // with status 0 so the logout goes on.
  virtual void Run(std::function<void()> ready, std::function<void()> exit) = 0;

  // Shows `png` (PNG bytes, kept by the facility) as the status item's template icon.
  virtual void SetTemplateIcon(std::string_view png) = 0;
  // The status item's own tooltip.
  virtual void SetTooltip(const std::string& text) = 0;

  // Appends a plain item, or one with a check mark; an empty tooltip means none.
  virtual Item AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual Item AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) = 0;
  // Appends a separator line.
  virtual void AddSeparator() = 0;

  // Each change takes effect at once. The facility never moves a check mark by itself.
  virtual void Hide(Item item) = 0;
  virtual void Show(Item item) = 0;
  virtual void SetChecked(Item item, bool checked) = 0;
  virtual void SetTitle(Item item, const std::string& title) = 0;

  // Marks the status item as needing the user (typing not possible): a back end that has no
  // such state ignores it.
  virtual void SetAttention(bool /*on*/) {}
  // Sets the receiver of one-line notes on how the item shows (shown, or no place to show
  // it), for the log; called on the loop's thread. A back end whose item always shows
  // sends none.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the back ends keep what they get
  virtual void OnNote(std::function<void(const std::string&)> /*receiver*/) {}

  // Sets the one receiver of item clicks (before Run); it is called on any thread and must
  // not block.
  virtual void OnClick(std::function<void(Item)> receiver) = 0;

  // Ends the loop; Run then returns. Calling it again does nothing.
  virtual void Quit() = 0;
};

// The menu-bar facility of this platform.
[[nodiscard]] std::unique_ptr<Tray> NewTray();

}  // namespace tl::sys
