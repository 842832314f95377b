#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/http.h"

namespace tl::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the HTTP frame hands it to a handler, from `from` (a peer "ip:port").
inline http::Request MakeRequest(std::string method, std::string path, std::string body = {},
                                 Headers headers = {}, std::string from = "127.0.0.1:40000") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remoteAddr = std::move(from);
  return r;
}

// A phone's request on the LAN: from `from`, to the phone service at 192.168.1.2:8790.
inline http::Request PhoneRequest(std::string method, std::string path, std::string body = {},
                                  std::string from = "192.168.1.20:5000") {
  http::Request r = MakeRequest(std::move(method), std::move(path), std::move(body),
                                {{"Host", "192.168.1.2:8790"}}, std::move(from));
  r.localAddr = "192.168.1.2:8790";
  return r;
}

// Runs `handler` on `r` and gives its answer.
inline http::Response Serve(const http::Handler& handler, http::Request r) {
  http::Response res;
  handler(r, res);
  return res;
}

}  // namespace tl::testing
