// The update manifest from the network: decoding, the checks of Valid, and the version
// reading behind the newer-version test.

#include <algorithm>
#include <boost/url/parse.hpp>

#include "fuzz.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = tl::fuzz::Text(data, size);

  // parts and Newer take any text: the version as sent, and the input itself.
  auto p = tl::update::parts(text);
  FUZZ_CHECK(!tl::update::Newer(text, text), "a version newer than itself");
  bool ab = tl::update::Newer(text, "1.0.2");
  bool ba = tl::update::Newer("1.0.2", text);
  FUZZ_CHECK(!(ab && ba), "newer both ways");
  FUZZ_CHECK(ab == (p > std::array<int64_t, 3>{1, 0, 2}), "Newer disagrees with parts");

  auto m = tl::update::DecodeManifest(text);
  if (!m) {
    const std::string& e = m.error().message;
    FUZZ_CHECK(e == "invalid json" || e == "bad manifest", e);
    return 0;
  }
  (void)tl::update::Newer(m->Version, "1.0.2");
  static const std::vector<std::string> local = {"127.0.0.1", "localhost", "[::1]"};
  for (const auto* hosts : {&tl::update::AllowedHosts(), &local}) {
    if (!tl::update::Valid(*m, *hosts)) continue;
    // What Valid lets through is what the browser is sent to: an https address on an
    // allowed host, with a digest and a version.
    auto u = boost::urls::parse_uri(m->URL);
    FUZZ_CHECK(u.has_value(), m->URL);
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
    FUZZ_CHECK(scheme == "https", m->URL);
    FUZZ_CHECK(std::find(hosts->begin(), hosts->end(), std::string(u->encoded_host_address())) !=
                   hosts->end(),
               m->URL);
    FUZZ_CHECK(m->SHA256.size() == 64, m->SHA256);
    FUZZ_CHECK(tl::update::parts(m->Version) != (std::array<int64_t, 3>{0, 0, 0}), m->Version);
  }
  return 0;
}
