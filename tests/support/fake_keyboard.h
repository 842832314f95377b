#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/typer.h"

namespace tl::sys {

// A keyboard for tests: records every call of the typing algorithm, as one line each, and
// never sleeps. Not safe for use from several threads.
class RecordingKeyboard final : public Keyboard {
 public:
  bool trusted = true;                   // what Trusted answers
  int failAfter = -1;                    // when >= 0, posts fail once this many have succeeded
  int trustChecks = 0;                   // how often Trusted was asked
  std::shared_ptr<const KeyMap> layout;  // what Layout answers (null: none readable)
  int layoutReads = 0;                   // how often Layout was asked
  int begins = 0, ends = 0;              // calls of Begin and End
  int frontChangesAfter = -1;  // when >= 0, posts find `front` in front once this many succeeded
  std::string front;           // the application then in front
  // "key 36", "layout key 12 +shift", "char U+1F600 (2 units)", "pause 2": the calls so
  // far, oldest first.
  std::vector<std::string> events;

  bool Trusted() override {
    ++trustChecks;
    return trusted;
  }
  std::shared_ptr<const KeyMap> Layout() override {
    ++layoutReads;
    return layout;
  }
  bool PostKey(Key key) override {
    if (!mayPost()) return false;
    events.push_back(key == Key::Return ? "key Return" : "key Tab");
    return true;
  }
  bool PostLayoutKey(KeyStroke key) override {
    if (!mayPost()) return false;
    events.push_back("layout key " + std::to_string(key.Code) + (key.Shift ? " +shift" : ""));
    return true;
  }
  bool PostUnicode(std::u16string_view units) override {
    if (!mayPost()) return false;
    char32_t cp = units.empty() ? 0 : units[0];
    if (units.size() == 2) cp = 0x10000 + ((cp - 0xD800) << 10) + (units[1] - 0xDC00);
    char buf[48];
    std::snprintf(buf, sizeof buf, "char U+%04X (%zu units)", static_cast<unsigned>(cp),
                  units.size());
    events.push_back(buf);
    return true;
  }
  void Pause(std::chrono::milliseconds length, TypeClock::time_point) override {
    events.push_back("pause " + std::to_string(length.count()));
  }
  void Begin() override { ++begins; }
  void End() override { ++ends; }
  std::optional<std::string> FrontChanged() override {
    if (frontChangesAfter == 0) return front;
    return std::nullopt;
  }

  // The number of posted events (keys and characters).
  [[nodiscard]] int Posted() const {
    int n = 0;
    for (const std::string& e : events) n += e.starts_with("pause") ? 0 : 1;
    return n;
  }

 private:
  bool mayPost() {
    if (failAfter == 0 || frontChangesAfter == 0) return false;
    if (failAfter > 0) --failAfter;
    if (frontChangesAfter > 0) --frontChangesAfter;
    return true;
  }
};

}  // namespace tl::sys
