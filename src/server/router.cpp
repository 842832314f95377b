/*
 * Tries the routes in the order they were registered and runs the first whose path and method both
 * fit. Pattern and path are cut at slashes by the same helper and compared segment by segment.
 * Routes that fit by path alone add their methods to the list a 405 sends.
 */
#include "server/router.h"

namespace tl::http {
namespace {

// Empty segments are kept: "/api/pair/" gives "api", "pair" and "", so a trailing slash makes a
// different path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The size test leaves "{}" a literal, as it holds no name.
bool isWildcard(std::string_view seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler handler) {
  routes_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

bool Router::matches(std::string_view pattern, std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (isWildcard(want[i])) {
      if (got[i].empty()) return false;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

// Compares only the segment counts, not the fixed segments, so pass the pattern of the route that
// matched.
std::string Router::PathValue(std::string_view pattern, std::string_view path,
                              std::string_view name) {
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return {};
  for (size_t i = 0; i < want.size(); ++i)
    if (isWildcard(want[i]) && want[i].substr(1, want[i].size() - 2) == name)
      return std::string(got[i]);
  return {};
}

void Router::Serve(Request& req, Response& res) const {
  std::string allow;
  for (const auto& r : routes_) {
    if (!matches(r.pattern, req.path)) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      r.handler(req, res);
      return;
    }
    auto add = [&](std::string_view m) {
      if (allow.find(m) == std::string::npos) allow += (allow.empty() ? "" : ", ") + std::string(m);
    };
    // A POST to a path with just a GET route ends with "GET, HEAD".
    add(r.method);
    if (r.method == "GET") add("HEAD");
  }
  if (allow.empty()) return PlainError(res, 404, "404 page not found");
  res.Set("Allow", allow);
  PlainError(res, 405, "Method Not Allowed");
}

}  // namespace tl::http
