// POST /local/settings from the control page: a body of the wrong shape changes nothing; any
// other applies what it names within the settings' ranges, and the result saves as a file
// that loads again and shows in the state answer.

#include "base/json.h"
#include "fuzz.h"
#include "local_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tl::fuzz::LocalService svc;
  std::string body(tl::fuzz::Text(data, size));
  const tl::config::File before = svc.store->Get();

  auto res = svc.call("POST", "/local/settings", body);
  auto answer = tl::json::Parse(res.body);
  FUZZ_CHECK(answer.has_value() && answer->is_object(), res.body);
  tl::config::File after = svc.store->Get();
  if (res.status == 400) {
    FUZZ_CHECK(after == before, "a refused body changed the settings");
    return 0;
  }
  FUZZ_CHECK(res.status == 200, std::to_string(res.status) + " " + res.body);

  const auto& st = after.settings;
  FUZZ_CHECK(st.KeyDelayMs >= 0 && st.KeyDelayMs <= 100, std::to_string(st.KeyDelayMs));
  FUZZ_CHECK(st.Port == before.settings.Port, "port changed");
  if (st.PCName != before.settings.PCName) {
    tl::fuzz::CheckName(st.PCName);
  }
  auto loaded = tl::config::Decode(tl::config::Encode(after));
  FUZZ_CHECK(loaded && *loaded == after, "saved settings do not load again");

  auto state = svc.call("GET", "/local/state", "");
  auto stateJSON = tl::json::Parse(state.body);
  FUZZ_CHECK(state.status == 200 && stateJSON && stateJSON->is_object(), state.body);
  FUZZ_CHECK((*stateJSON)["name"] == svc.srv->Ctx().pcName(), state.body);

  // Back to the start, so each input meets the same settings.
  FUZZ_CHECK(
      svc.store->Update([&](tl::config::File& f) { f.settings = before.settings; }).has_value(),
      "save");
  return 0;
}
