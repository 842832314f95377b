// config.json as read at start-up: whatever decodes must encode to a file that decodes to
// the same configuration, or a save followed by a restart would lose the user's phones.

#include "base/json.h"
#include "config/config.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tl::fuzz::Text(data, size);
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
