#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// Writes a plain-text answer: text/plain, nosniff, the text and a line feed.
void PlainError(Response& res, int status, std::string_view text);

// Decides a request from its method, target and headers alone, before any body is read
// (`body` is empty): an answer refuses the request, which is then answered and closed at
// once; nullopt lets it go on. Runs on the connection's thread; it must be quick.
using HeaderCheck = std::function<std::optional<Response>(const Request& head)>;

// Limits of one service. Unset optional limits mean "none".
struct Limits {
  std::chrono::milliseconds header{10000};         // headers complete after the first byte
  std::optional<std::chrono::milliseconds> read;   // whole request, from the first byte
  std::optional<std::chrono::milliseconds> body;   // body complete, from the headers' end
  std::optional<std::chrono::milliseconds> write;  // answer written, from the headers' end
                                                   // (unset: 60 s, so no reader holds a thread)
  std::optional<std::chrono::milliseconds> idle;   // keep-alive wait; default: read, else header
  // Open at once. When full, a new connection closes the one idle longest (waiting for
  // its next request, or still sending its headers) once that is over 1 s, else the one
  // whose body has been coming for longest once that is over 2 s; with neither the
  // listener waits.
  size_t maxConnections = 128;
  size_t maxPerAddress = 32;          // open at once from one remote address; more are closed
  size_t maxHeaderBytes = 64 * 1024;  // beyond: 431
  size_t maxBodyBytes = 1024 * 1024;  // beyond: 413, the body is never read
  // Bytes of bodies over 4 KiB read or handled at once, counted by their declared length
  // (a chunked one as maxBodyBytes); a further such request gets 503 before its body.
  size_t maxLargeBodyBytes = 8 * 1024 * 1024;
  // Called once by Stop() after the last connection is closed and before it waits for the
  // running handlers: cancels what a handler may be waiting on (the scan being typed, say),
  // so the wait ends soon. Must not call back into this server.
  std::function<void()> onStop;
  HeaderCheck headerCheck;  // unset: every request goes on to its body and handler
  // One line for the program log: a handler's exception (with its route), a failed thread
  // start or accept. Called on the service's threads, several at once.
  std::function<void(const std::string& line)> log;
  // Starts one connection's thread. Unset: std::thread. Tests set it to see a failed start.
  std::function<std::thread(std::function<void()> run)> startThread;
};

// An HTTP/1.1 server: one accept loop, and each connection served by a thread of its own
// (owned and joined by the server) from accept to close, reading, calling the handler and writing in turn under the limits'
// deadlines. So a slow handler never holds up another connection, and the threads are
// bounded by `maxConnections`. A handler that throws gets a plain 500 that reveals nothing;
// a connection for which no thread could be started gets a 503.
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
  // Stops accepting (a new connection is refused), closes every connection, calls
  // `Limits::onStop`, waits for every running handler to return (their answers are dropped)
  // and joins every thread of the service. Once it returns no handler runs and none starts,
  // so what the handlers use may go. Idempotent; calling it from one of this server's own
  // handlers would wait for ever.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tl::http
