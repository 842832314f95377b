#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace tl::http {

// Method-and-path routing: exact paths, "{name}" standing for exactly one non-empty
// segment, GET routes also answering HEAD, a plain-text 404 for an unknown path and a 405
// with an "Allow" header for a known path asked with another method.
class Router {
 public:
  // Registers `handler` for `method` and `pattern` ("/api/pair/{id}").
  void Handle(std::string method, std::string pattern, Handler handler);
  // Routes one request.
  void Serve(Request& req, Response& res) const;
  // The value of "{name}" of the route that matched `path`, or empty.
  [[nodiscard]] static std::string PathValue(std::string_view pattern, std::string_view path,
                                             std::string_view name);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  static bool matches(std::string_view pattern, std::string_view path);
  std::vector<Route> routes_;
};

}  // namespace tl::http
