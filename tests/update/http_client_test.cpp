#include "update/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tl::update {
namespace {

using O = ProtocolOption;

// A libcurl of one version, answering each option as told (success when not told), and
// noting the options set in order.
struct FakeCurl {
  std::map<O, int> answers;
  std::vector<O> set;
  int operator()(O o) {
    set.push_back(o);
    auto it = answers.find(o);
    return it == answers.end() ? CURLE_OK : it->second;
  }
};

TEST(LimitProtocols, ByNameFrom785ByMaskBefore) {
  struct Case {
    const char* what;
    unsigned version;
    std::map<O, int> answers;
    std::vector<O> want;
    int result;
  };
  const std::vector<Case> cases = {
      {"macOS 11's 7.64.1", 0x074001, {}, {O::kByMask, O::kRedirectByMask}, CURLE_OK},
      {"macOS 12's 7.79.1", 0x074f01, {}, {O::kByMask, O::kRedirectByMask}, CURLE_OK},
      {"7.84.0, the last without names", 0x075400, {}, {O::kByMask, O::kRedirectByMask}, CURLE_OK},
      {"7.85.0", 0x075500, {}, {O::kByName, O::kRedirectByName}, CURLE_OK},
      {"8.4.0", 0x080400, {}, {O::kByName, O::kRedirectByName}, CURLE_OK},
      {"says 7.88 but knows no names",
       0x075800,
       {{O::kByName, CURLE_UNKNOWN_OPTION}},
       {O::kByName, O::kByMask, O::kRedirectByMask},
       CURLE_OK},
      {"knows the first name, not the redirect one",
       0x075800,
       {{O::kRedirectByName, CURLE_UNKNOWN_OPTION}},
       {O::kByName, O::kRedirectByName, O::kByMask, O::kRedirectByMask},
       CURLE_OK},
      {"names refused for another reason: no fallback",
       0x075800,
       {{O::kByName, CURLE_BAD_FUNCTION_ARGUMENT}},
       {O::kByName},
       CURLE_BAD_FUNCTION_ARGUMENT},
      {"old and the mask refused",
       0x074001,
       {{O::kByMask, CURLE_UNKNOWN_OPTION}},
       {O::kByMask},
       CURLE_UNKNOWN_OPTION},
      {"old and the redirect mask refused",
       0x074001,
       {{O::kRedirectByMask, CURLE_UNKNOWN_OPTION}},
       {O::kByMask, O::kRedirectByMask},
       CURLE_UNKNOWN_OPTION},
      {"no version told", 0, {}, {O::kByMask, O::kRedirectByMask}, CURLE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCurl curl{c.answers, {}};
    EXPECT_EQ(LimitProtocols(c.version, [&](O o) { return curl(o); }), c.result);
    EXPECT_EQ(curl.set, c.want);
  }
}

}  // namespace
}  // namespace tl::update
