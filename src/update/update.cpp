/*
 * Fetches a release manifest over HTTP, checks it and decides whether it offers something newer
 * than the running version. Check drives the rest: Fetch supplies the body, DecodeManifest turns
 * it into fields, Valid refuses unfit ones and Newer compares the versions. The manifest address
 * and the host list come from macros and are built once, on first use, so the references handed
 * out stay good until the program exits.
 */
#include "update/update.h"

#include <algorithm>
#include <boost/url.hpp>
#include <cctype>
#include <charconv>

#include "base/json.h"
#include "update/http_client.h"

namespace tl::update {
namespace {

// Empty pieces are dropped, so "a,,b," gives "a" and "b". Spaces are kept as part of a name.
std::vector<std::string> splitHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view host = list.substr(0, comma);
    if (!host.empty()) hosts.emplace_back(host);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return hosts;
}

// Unlike std::isspace, this ignores the locale and is defined for negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign and nothing else; 0 when it is not one.
int64_t atoiOrZero(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Runs after one sign is removed, so "+-5" still fails here and reads as 0.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // Read as unsigned so that the most negative value still fits.
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  // The text is all digits by now, so only a number too large for 64 bits fails here.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  constexpr uint64_t maxPos = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (u > maxPos + 1) return 0;
    // INT64_MIN has no positive counterpart in int64_t, so it is returned directly instead of
    // being negated.
    return u == maxPos + 1 ? INT64_MIN : -static_cast<int64_t>(u);
  }
  if (u > maxPos) return 0;
  return static_cast<int64_t>(u);
}

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view text) {
  json::Json v = TL_TRY(json::ParseFirst(text));
  Manifest m;
  json::Reader r(v);
  r.Get("version", m.Version).Get("url", m.URL).Get("sha256", m.SHA256).Get("notes", m.Notes);
  if (!r.ok()) return Fail("bad manifest");
  return m;
}

const std::string& ManifestURL() {
  static const std::string url = TALLOWIN_MANIFEST_URL;
  return url;
}

const std::vector<std::string>& AllowedHosts() {
  static const std::vector<std::string> hosts = splitHosts(TALLOWIN_DOWNLOAD_HOSTS);
  return hosts;
}

std::array<int64_t, 3> parts(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    // The last round takes all that is left, so "1.0.3-beta" has "3-beta" as its third piece,
    // which reads as 0. "v1.1" runs out of stops in the second round and keeps the initial 0 as
    // its patch number.
    size_t stop = i < 2 ? version.find('.') : std::string_view::npos;
    out[i] = atoiOrZero(trim(version.substr(0, stop)));
    if (stop == std::string_view::npos) break;
    version.remove_prefix(stop + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  for (size_t i = 0; i < 3; ++i) {
    // The first differing number decides: 1.10.0 beats 1.9.5 because 10 > 9, and the 5 is not
    // looked at.
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

Result<void> Valid(const Manifest& m, const std::vector<std::string>& hosts) {
  auto u = boost::urls::parse_uri(m.URL);
  if (!u) return Fail("update url must be https");
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https") return Fail("update url must be https");

  // The host as written, brackets and port removed; not decoded, so a percent-encoded or
  // capitalised spelling of an allowed host is refused.
  std::string host(u->encoded_host_address());
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
    return Fail("update host not allowed: " + host);

  if (!isHexDigest(m.SHA256)) return Fail("bad sha256");
  // Unreadable pieces become 0, so "beta" is refused here while "1.x" passes as 1.0.0.
  if (parts(m.Version) == std::array<int64_t, 3>{0, 0, 0}) return Fail("bad version");
  return {};
}

Result<std::optional<Manifest>> Check(std::chrono::steady_clock::time_point deadline,
                                      std::string_view version, const std::string& manifestURL) {
  HttpRequest req;
  req.url = manifestURL;
  req.headers.push_back("User-Agent: TallowinPC/" + std::string(version));
  req.limit = kCheckLimit;
  req.deadline = deadline;
  req.followRedirects = true;
  req.maxBody = kMaxManifestBytes;

  HttpResponse resp = TL_TRY(Fetch(req));
  if (resp.status != 200) return Fail("update check: HTTP " + std::to_string(resp.status));

  Manifest m = TL_TRY(DecodeManifest(resp.body));
  // Validation comes before the comparison, so an unfit manifest is an error even when its version
  // is not newer.
  TL_TRY(Valid(m));
  // An empty optional is a success, not a failure: the application clears its stored offer on this
  // result but keeps it on an error.
  if (!Newer(m.Version, version)) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m));
}

}  // namespace tl::update
