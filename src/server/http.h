#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tl::http {

// One request as the handler sees it: the whole body has been read already (within the
// service's body limit).
struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // raw request target
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query (after "?"), still encoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer
  std::string localAddr;   // "ip:port" the connection was accepted on

  // The first value of header `name` (case-insensitive), or empty.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
  // The first value of query parameter `name`, URL-decoded; empty when absent.
  [[nodiscard]] std::string QueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets header `name`, replacing any earlier value.
  void Set(std::string_view name, std::string value);
  [[nodiscard]] std::string Get(std::string_view name) const;
};

using Handler = std::function<void(Request&, Response&)>;

// Writes a plain-text answer the way a stock router does: text/plain, nosniff, text + "\n".
void PlainError(Response& res, int status, std::string_view text);

// Limits of one service. Unset optional limits mean "none".
struct Limits {
  std::chrono::milliseconds header{10000};             // headers complete after the first byte
  std::optional<std::chrono::milliseconds> read;       // whole request, from the first byte
  std::optional<std::chrono::milliseconds> write;      // answer written, from the headers' end
  std::optional<std::chrono::milliseconds> idle;       // keep-alive wait; default: read, else header
  size_t maxConnections = 128;   // open at once; while full the listener stops accepting
  size_t maxPerAddress = 32;     // open at once from one remote address; more are closed
  size_t maxHeaderBytes = 64 * 1024;   // beyond: 431
  size_t maxBodyBytes = 1024 * 1024;   // beyond: 413, the body is never read
};

// An HTTP/1.1 server: one accept loop and one I/O thread; each request's handler runs on a
// thread of its own (threads are reused, never shared by two requests at once), so a slow
// handler never holds up another request, and a slow client costs a socket, not a thread.
// The thread that answered a kept-alive connection serves its next request too when that
// follows within a few milliseconds, sparing two thread hops per request under load.
// A handler that throws gets a plain 500 that reveals nothing.
class Server {
 public:
  // Listens on `host`:`port` (IPv4 text address; port 0 picks a free one) and starts serving.
  // Errors carry the system's reason ("address already in use").
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const std::string& host,
                                                              uint16_t port, Handler handler,
                                                              Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] uint16_t Port() const;
  // Stops accepting, closes every connection and waits for running handlers to finish.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tl::http
