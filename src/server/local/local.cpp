#include "server/local/local.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/words.h"
#include "server/local/qr.h"
#include "server/local/state.h"
#include "server/router.h"
#include "server/server.h"

namespace tl::embedded {
extern const std::string_view index_html;
}  // namespace tl::embedded

namespace tl::server {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; frame-ancestors 'none'";

}  // namespace

bool loopbackOrigin(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(boost::core::string_view(origin.data(), origin.size()));
  if (!u || u->scheme_id() != boost::urls::scheme::http || u->has_userinfo()) return false;
  // An origin is scheme, host and port; a path, query or fragment means it is something else.
  if (!u->encoded_path().empty() || u->has_query() || u->has_fragment()) return false;
  if (u->has_port() && !validPort(std::string_view(u->port().data(), u->port().size())))
    return false;
  if (u->host_type() == boost::urls::host_type::ipv4)
    return u->host_ipv4_address() == boost::urls::ipv4_address::loopback();
  return u->host_type() == boost::urls::host_type::name && u->encoded_host() == "localhost";
}

std::string_view page() { return embedded::index_html; }

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

std::string attribute(std::string_view name, std::string_view value) {
  return " data-" + std::string(name) + "=\"" + escaped(value) + "\"";
}

}  // namespace

std::string PageFor(std::string_view platform, const Words& words) {
  constexpr std::string_view root = "<html lang=\"en\" data-platform=\"Mac\">";
  std::string p(page());
  if (auto at = p.find(root); at != std::string::npos) {
    // The page is written in the Mac words; the script puts in the build's own from here.
    std::string to = "<html lang=\"en\"" + attribute("platform", platform) +
                     attribute("product", words.Product) + attribute("computer", words.Computer) +
                     attribute("computer-cap", words.ComputerCap) + attribute("item", words.Item) +
                     attribute("page-item", words.PageItem) +
                     attribute("page-again", words.PageAgain) + attribute("help", words.Help) + ">";
    p.replace(at, root.size(), to);
  }
  // The title a browser shows before the script runs.
  constexpr std::string_view title = "<title>Tallowin for Mac</title>";
  if (auto at = p.find(title); at != std::string::npos && platform != "PC")
    p.replace(at, title.size(), "<title>" + escaped(words.Product) + "</title>");
  return p;
}

namespace {

// The key guard's decision, from the headers alone (access key, then Origin): true lets
// the request go on; false has written the refusal into `res`.
bool keyAllows(const std::string& want, const http::Request& req, http::Response& res) {
  // The header only: a key in a query would sit in the browser's history and in any
  // address it is copied from, and a cross-site page can send no custom header at all.
  std::string key = req.Header("X-TL-Local");
  if (want.empty() || !ConstantTimeEqual(key, want)) {
    writeJSON(res, 401, json::Json{{"error", "open Tallowin from the tray icon"}});
    return false;
  }
  std::string origin = req.Header("Origin");
  if (!origin.empty() && !loopbackOrigin(origin)) {
    writeJSON(res, 403, json::Json{{"error", "bad origin"}});
    return false;
  }
  return true;
}

// The Host check, and the headers every answer of the service carries: true lets the
// request go on; false has written the refusal into `res`.
bool hostAllows(const http::Request& req, int port, http::Response& res) {
  std::string host = req.Header("Host");
  std::string p = std::to_string(port);
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
    http::PlainError(res, 403, "bad host");
    return false;
  }
  res.Set("Cache-Control", "no-store");
  res.Set("X-Frame-Options", "DENY");
  return true;
}

}  // namespace

http::HeaderCheck LocalHeaders(const Server& s, int port) {
  return [want = s.Ctx().In().LocalKey,
          port](const http::Request& req) -> std::optional<http::Response> {
    http::Response res;
    if (!hostAllows(req, port, res)) return res;
    // Every /local/ route is behind the key guard.
    if (req.path.starts_with("/local/") && !keyAllows(want, req, res)) return res;
    return std::nullopt;
  };
}

http::Handler Local(Server& s, int port) {
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/", [body = PageFor(kPlatformLabel)](http::Request&, http::Response& res) {
    res.Set("Content-Type", "text/html; charset=utf-8");
    res.Set("Content-Security-Policy", std::string(kPolicy));
    res.status = 200;
    res.body = body;
  });
  // Each handler is bound to the parts it uses; the Server itself stays out of them.
  const Context& ctx = s.Ctx();
  ScanLog& log = s.Log();
  ScanService& scans = s.Scans();
  Pairing& pairing = s.Pairs();
  StateParts state{.ctx = ctx, .log = log, .pairing = pairing, .offer = s.Offer()};
  using Req = http::Request;
  using Res = http::Response;
  struct Route {
    const char* method;
    const char* path;
    http::Handler handler;
  };
  const Route routes[] = {
      {"GET", "/local/state", [state](Req& q, Res& r) { localState(state, q, r); }},
      {"GET", "/local/qr.png", [&ctx](Req& q, Res& r) { localQR(ctx, q, r); }},
      {"POST", "/local/decide", [&pairing](Req& q, Res& r) { localDecide(pairing, q, r); }},
      {"POST", "/local/deny-all", [&pairing](Req& q, Res& r) { localDenyAll(pairing, q, r); }},
      {"POST", "/local/settings", [&ctx](Req& q, Res& r) { localSettings(ctx, q, r); }},
      {"POST", "/local/unpair", [&pairing](Req& q, Res& r) { localUnpair(pairing, q, r); }},
      {"POST", "/local/make-private", [&ctx](Req& q, Res& r) { localMakePrivate(ctx, q, r); }},
      {"POST", "/local/test-scan", [&scans](Req& q, Res& r) { localTestScan(scans, q, r); }},
      {"POST", "/local/open-access", [&ctx](Req& q, Res& r) { localOpenAccess(ctx, q, r); }},
      {"POST", "/local/open", [&ctx](Req& q, Res& r) { localOpen(ctx, q, r); }},
      {"POST", "/local/onboarded", [&ctx](Req& q, Res& r) { localOnboarded(ctx, q, r); }},
      {"POST", "/local/clear-log", [&scans](Req& q, Res& r) { localClearLog(scans, q, r); }},
      {"GET", "/local/log.csv", [&log, &ctx](Req& q, Res& r) { localCSV(log, ctx, q, r); }},
  };
  // Every /local/ route is behind the key guard (access key, then Origin).
  const std::string& key = ctx.In().LocalKey;
  for (const auto& [method, path, h] : routes) {
    // Copied by an init-capture: Apple clang 15 cannot capture a structured binding.
    router->Handle(method, path, [&key, handler = h](Req& q, Res& r) {
      if (keyAllows(key, q, r)) handler(q, r);
    });
  }
  return [router, port](http::Request& req, http::Response& res) {
    if (hostAllows(req, port, res)) router->Serve(req, res);
  };
}

}  // namespace tl::server
