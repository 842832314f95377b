// config.json as read at start-up: whatever decodes must encode to a file that decodes to
// the same configuration, or a save followed by a restart would lose the user's phones.

#include <string>

#include "base/json.h"
#include "config/config.h"
#include "fuzz.h"

namespace {

// The page's settings body read by the same table: a change it accepts keeps the delay in
// range and changes nothing the page may not set.
void settingsChange(std::string_view text) {
  auto body = tl::json::Parse(text);
  if (!body) return;
  auto change = tl::config::ReadSettingsChange(*body);
  if (!change) {
    FUZZ_CHECK(change.error().message == "bad request", change.error().message);
    return;
  }
  tl::config::Settings s;
  s.Port = 9000;
  tl::config::Apply(*change, s);
  FUZZ_CHECK(s.KeyDelayMs >= 0 && s.KeyDelayMs <= 100, std::to_string(s.KeyDelayMs));
  FUZZ_CHECK(s.Port == 9000 && s.Sound == tl::config::Settings{}.Sound &&
                 s.ShowToast == tl::config::Settings{}.ShowToast,
             std::string(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tl::fuzz::Text(data, size);
  settingsChange(text);
  auto f = tl::config::Decode(text);
  if (!f) {
    FUZZ_CHECK(f.error().message.starts_with("bad config: "), f.error().message);
    return 0;
  }
  std::string once = tl::config::Encode(*f);
  FUZZ_CHECK(tl::json::ValidUTF8(once) == once, "encoded file is not UTF-8");
  auto again = tl::config::Decode(once);
  FUZZ_CHECK(again.has_value(), again ? "" : again.error().message + " in " + once);
  FUZZ_CHECK(*again == *f, once);
  FUZZ_CHECK(tl::config::Encode(*again) == once, once);
  return 0;
}
