#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tl::update {

// One outbound HTTP request. TLS certificates and host names are always verified; only
// http and https are spoken, also after a redirect.
struct HttpRequest {
  std::string method = "GET";          // "GET" or "POST"
  std::string url;                     // absolute http or https address
  std::vector<std::string> headers;    // "Name: value" lines
  std::string body;                    // sent with POST
  std::chrono::milliseconds limit{0};  // overall time limit, > 0
  // The caller's deadline; the request ends at the earlier of it and `limit`.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool followRedirects = false;  // at most 10 redirects
  // At most this many body bytes are read; a longer body is cut off there and the
  // transfer stopped. 0: the body is not read at all.
  size_t maxBody = 0;
};

struct HttpResponse {
  long status = 0;   // final status code, after any redirects
  std::string body;  // at most maxBody bytes
  bool cut = false;  // the body was longer than maxBody and was cut off
};

// The options that keep a request to http and https, first hand and after a redirect.
enum class ProtocolOption { kByName, kRedirectByName, kByMask, kRedirectByMask };

// Sets both protocol limits through `set`, which sets one option and answers libcurl's
// result code (0 for success), for a libcurl of version `versionNum` (0xMMmmpp, as
// curl_version_info tells): by name from 7.85.0 on, where the bitmask options are
// deprecated; by bitmask before (macOS 11 and 12 ship older ones), and also when a libcurl
// that says 7.85 or later answers that it does not know the named ones. Returns 0 once both
// are set, else the code of the option refused.
[[nodiscard]] int LimitProtocols(unsigned versionNum,
                                 const std::function<int(ProtocolOption)>& set);

// Sends `req` and waits for the answer. Error: the transport's own text ("Couldn't connect
// to server", "Operation timed out after ..."), or "deadline exceeded" when the caller's
// deadline has passed before the request could start.
[[nodiscard]] Result<HttpResponse> Fetch(const HttpRequest& req);

}  // namespace tl::update
