// The only file that speaks Beast: Beast is slow to compile, and keeping it here leaves the
// handlers plain C++.
//
// One way through: each connection is served from its accept to its close by one thread of
// its own, with plain blocking reads and writes under deadlines (poll), so its state is
// that thread's alone and a kept-alive request costs no thread hop. The threads share only
// the registry of open connections (their addresses, idle times and sockets), under one
// mutex; through it the accept loop evicts the connection idle longest and Stop shuts
// every socket down, which ends each thread's wait at once. The server owns every thread:
// the accept loop joins those that ended as it admits the next connection, and Stop joins
// the rest once their handlers have returned.
#include "server/http.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace tl::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A client that never reads its answer must not hold a thread for ever.
constexpr auto kWriteAtMost = std::chrono::seconds(60);
// Bodies up to this size never count against Limits::maxLargeBodyBytes.
constexpr size_t kSmallBody = 4096;
// A request whose body is still coming this long after it began may be evicted when the
// service is full; a phone's arrives within milliseconds.
constexpr auto kSlowBody = std::chrono::seconds(2);
constexpr auto kIdleAtLeast = std::chrono::seconds(1);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A peer's text made safe for one log line: printable ASCII, bounded.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline.
bool ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read or write itself reports it
  }
}

// The connection's socket as Beast's synchronous stream, with a deadline for each read and
// write. Asio does the calls, so a peer that closed never raises SIGPIPE on any platform.
struct TimedSocket {
  tcp::socket& sock;
  Clock::time_point deadline = Clock::time_point::max();

  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    for (;;) {
      if (!ready(sock.native_handle(), POLLIN, deadline)) {
        ec = beast::error::timeout;
        return 0;
      }
      size_t n = sock.read_some(b, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    for (;;) {
      if (!ready(sock.native_handle(), POLLOUT, deadline)) {
        ec = beast::error::timeout;
        return 0;
      }
      size_t n = sock.write_some(b, ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    beast::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
};

}  // namespace

struct Server::Impl {
  Impl(Limits l, Handler h) : limits(std::move(l)), handler(std::move(h)) {}
  ~Impl() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  Limits limits;
  Handler handler;
  net::io_context io;  // never run: it only owns the sockets
  tcp::acceptor acceptor{io};
  std::array<int, 2> wake{-1, -1};  // Stop writes a byte to end the accept loop's wait
  std::thread acceptThread;
  uint16_t port = 0;
  std::once_flag stopOnce;

  // One open connection as the others see it.
  struct Entry {
    std::string addr;
    int fd;
    bool idle = true;  // waiting for a request, or still sending its headers
    Clock::time_point idleSince;
    // While a body is still coming: when its request began.
    Clock::time_point bodySince = Clock::time_point::max();
  };
  Mutex mu;
  CondVar changed;
  bool stopped GUARDED_BY(mu) = false;
  std::unordered_map<uint64_t, Entry> conns GUARDED_BY(mu);
  std::map<std::string, size_t> perAddress GUARDED_BY(mu);
  uint64_t nextId GUARDED_BY(mu) = 0;
  size_t threads GUARDED_BY(mu) = 0;      // connection threads running
  size_t largeBodies GUARDED_BY(mu) = 0;  // bytes claimed by large bodies being read or handled
  // Every connection thread started and not joined yet, by connection, and the ones that
  // have ended (so joining them does not wait).
  std::unordered_map<uint64_t, std::thread> workers GUARDED_BY(mu);
  std::vector<uint64_t> ended GUARDED_BY(mu);

  void acceptLoop();
  void admit(tcp::socket sock);
  void serve(uint64_t id, tcp::socket sock, Clock::time_point accepted);
  // Whether a new connection may be taken now: stopping, a free place, or one to evict.
  bool roomLocked() EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return stopped || conns.size() < limits.maxConnections || idlestLocked() != conns.end();
  }
  // Waits, a slow body turning evictable with time, until roomLocked().
  void waitForRoomLocked(MutexLock& lk) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!roomLocked()) changed.WaitFor(lk, std::chrono::milliseconds(500));
  }
  // Removes connection `id`; false when it was gone already (evicted).
  bool removeLocked(uint64_t id) EXCLUSIVE_LOCKS_REQUIRED(mu);
  // The idlest connection's entry; conns.end() when none is idle.
  std::unordered_map<uint64_t, Entry>::iterator idlestLocked() EXCLUSIVE_LOCKS_REQUIRED(mu);
  // Joins the connection threads that have ended.
  void reap();
  void log(const std::string& line) const {
    if (limits.log) limits.log(line);
  }
  void stop();
};

namespace {

// A large body's share of the service's budget, for as long as it lives.
struct Claim {
  Server::Impl& srv;
  size_t bytes;
  bool ok = true;
  Claim(Server::Impl& s, size_t n) : srv(s), bytes(n) {
    if (bytes == 0) return;
    MutexLock lk(srv.mu);
    ok = srv.largeBodies + bytes <= srv.limits.maxLargeBodyBytes;
    if (ok) srv.largeBodies += bytes;
  }
  ~Claim() { Release(); }
  // Gives the share back; once the handler is done the answer holds no body, and the share
  // is back before the client reads it.
  void Release() {
    if (bytes == 0 || !ok) return;
    MutexLock lk(srv.mu);
    srv.largeBodies -= bytes;
    bytes = 0;
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
};

// One connection on its own thread: requests one after another until it closes.
class Conn {
 public:
  Conn(Server::Impl& srv, uint64_t id, tcp::socket& sock)
      : srv_(srv), id_(id), sock_(sock), io_{sock_} {
    beast::error_code ec;
    auto remote = sock_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto local = sock_.local_endpoint(ec);
    if (!ec) localAddr_ = local.address().to_string() + ":" + std::to_string(local.port());
  }

  void Run(Clock::time_point accepted) {
    // The first request's headers are due within the header limit of the accept.
    Clock::time_point start = accepted;
    Clock::time_point due = accepted + limits().header;
    for (;;) {
      if (buffer_.size() == 0) {
        if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
        io_.deadline = due;
        beast::error_code ec;
        size_t n = io_.read_some(buffer_.prepare(4096), ec);
        if (ec) return;
        buffer_.commit(n);
        if (served_ > 0) start = Clock::now();
      } else if (served_ > 0) {
        start = Clock::now();  // pipelined
      }
      if (!serveOne(start)) return;
      ++served_;
      {
        MutexLock lk(srv_.mu);
        auto it = srv_.conns.find(id_);
        if (it == srv_.conns.end() || srv_.stopped) return;
        it->second.idle = true;
        it->second.idleSince = Clock::now();
      }
      srv_.changed.NotifyAll();  // an idle connection is room for a newcomer
      const auto& l = limits();
      due = Clock::now() + (l.idle ? *l.idle : l.read ? *l.read : l.header);
    }
  }

  // Closes after an answer that ends the connection. Reading what the client still sends
  // for a moment keeps the kernel from resetting the connection before the answer arrives.
  void Linger() {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    io_.deadline = Clock::now() + std::chrono::seconds(1);
    std::array<char, 4096> scratch;
    for (size_t drained = 0; drained < 4 * 1024 * 1024;) {
      size_t n = io_.read_some(net::buffer(scratch), ec);
      if (ec) break;
      drained += n;
    }
  }

 private:
  const Limits& limits() const { return srv_.limits; }

  // One request and its answer; true when the connection stays open for the next.
  bool serveOne(Clock::time_point start) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(limits().maxHeaderBytes));
    parser.body_limit(limits().maxBodyBytes);
    beast::error_code ec;
    io_.deadline = start + limits().header;
    bhttp::read_header(io_, buffer_, parser, ec);
    if (ec) return readFailed(ec);
    headerDone_ = Clock::now();
    {
      MutexLock lk(srv_.mu);
      auto it = srv_.conns.find(id_);
      if (it == srv_.conns.end() || srv_.stopped) return false;  // evicted, or stopping
      it->second.idle = false;
      it->second.bodySince = parser.is_done() ? Clock::time_point::max() : start;
    }
    auto& msg = parser.get();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    Request req;
    if (!takeHead(msg, req)) return refuse(400, "bad request");
    auto length = parser.content_length();
    if (length && *length > limits().maxBodyBytes) return refuse(413, "request body too large");
    if (limits().headerCheck) {
      if (auto no = limits().headerCheck(req)) return refuse(std::move(*no));
    }
    // A large body is held whole until its handler ends; together they stay within the
    // service's budget, so slow senders on every connection cannot fill the memory. A
    // small one (a phone's) always goes on.
    size_t claim = length ? static_cast<size_t>(*length) : limits().maxBodyBytes;
    if (parser.is_done() || claim <= kSmallBody) claim = 0;
    Claim held{srv_, claim};
    if (!held.ok) return refuse(503, "service unavailable");
    if (!parser.is_done()) {
      auto due = Clock::time_point::max();
      if (limits().read) due = start + *limits().read;
      if (limits().body) due = std::min(due, headerDone_ + *limits().body);
      if (iequals(msg[bhttp::field::expect], "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        io_.deadline = std::min(due, Clock::now() + kWriteAtMost);
        net::write(io_, net::buffer(kContinue), ec);
        if (ec) return false;
      }
      io_.deadline = due;
      bhttp::read(io_, buffer_, parser, ec);
      if (ec) return readFailed(ec);
    }
    {
      MutexLock lk(srv_.mu);
      auto it = srv_.conns.find(id_);
      // Evicted as too slow meanwhile; or stopping, and no handler starts once Stop began.
      if (it == srv_.conns.end() || srv_.stopped) return false;
      it->second.bodySince = Clock::time_point::max();
    }
    req.body = std::move(parser.get().body());
    Response res;
    try {
      srv_.handler(req, res);
    } catch (const std::exception& e) {
      failed(req, e.what(), res);
    } catch (...) {
      failed(req, "unknown exception", res);
    }
    req.body = std::string();
    held.Release();
    {
      MutexLock lk(srv_.mu);
      if (srv_.stopped) return false;  // the answer is dropped with the connection
    }
    return write(std::move(res));
  }

  void failed(const Request& req, std::string_view what, Response& res) {
    srv_.log("http: handler for " + printable(req.method + " " + req.path) +
             " failed: " + printable(what));
    res = Response{};
    PlainError(res, 500, "internal server error");
  }

  bool readFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == net::error::no_buffer_space ||
        ec == bhttp::error::buffer_overflow)
      return refuse(431, "request header fields too large");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == bhttp::error::partial_message)
      return false;
    return refuse(400, "bad request");
  }

  // The request line and headers into `req`; false for a target that is no URI reference.
  bool takeHead(const bhttp::request<bhttp::string_body>& msg, Request& req) const {
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) return false;
    req.path = url->path();
    req.query = std::string(url->encoded_query());
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.remoteAddr = remoteAddr_;
    req.localAddr = localAddr_;
    return true;
  }

  // Answers a request that is not read on; the connection then closes.
  bool refuse(int status, std::string_view text) {
    Response res;
    PlainError(res, status, text);
    return refuse(std::move(res));
  }
  bool refuse(Response res) {
    keepAlive_ = false;
    headerDone_ = Clock::now();
    write(std::move(res));
    return false;
  }

  bool write(Response res) {
    auto deadline = headerDone_ + (limits().write ? *limits().write : kWriteAtMost);
    // The phone gave up on this answer already; sending it late helps nobody.
    if (Clock::now() >= deadline) return false;
    bhttp::response<bhttp::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out.insert(name, value);
    out.body() = std::move(res.body);
    out.prepare_payload();
    if (head_) out.body().clear();  // Content-Length stays that of the GET answer
    out.keep_alive(keepAlive_);
    io_.deadline = deadline;
    beast::error_code ec;
    bhttp::write(io_, out, ec);
    if (ec) return false;
    if (!keepAlive_) Linger();
    return keepAlive_;
  }

  Server::Impl& srv_;
  uint64_t id_;
  tcp::socket& sock_;
  TimedSocket io_;
  std::string remoteAddr_, localAddr_;
  beast::flat_buffer buffer_{256 * 1024};
  Clock::time_point headerDone_;
  bool keepAlive_ = false;
  bool head_ = false;
  size_t served_ = 0;
};

}  // namespace

void Server::Impl::acceptLoop() {
  bool failing = false;
  for (;;) {
    {
      // While every place is taken by a busy connection the listener waits.
      MutexLock lk(mu);
      waitForRoomLocked(lk);
      if (stopped) return;
    }
    std::array<pollfd, 2> p{pollfd{acceptor.native_handle(), POLLIN, 0},
                            pollfd{wake[0], POLLIN, 0}};
    int n = ::poll(p.data(), p.size(), failing ? 100 : -1);
    if (n < 0 && errno != EINTR) return log("http: accept: poll failed");
    if (p[1].revents) return;
    beast::error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec == net::error::would_block || ec == net::error::try_again || (ec && n == 0)) continue;
    if (ec) {
      // Out of file descriptors and the like: try again shortly rather than spinning,
      // and say so once per spell.
      if (!failing) log("http: accept: " + lowerFirst(ec.message()));
      failing = true;
      continue;
    }
    failing = false;
    admit(std::move(sock));
  }
}

void Server::Impl::admit(tcp::socket sock) {
  beast::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;
  std::string addr = remote.address().to_string();
  auto accepted = Clock::now();
  reap();
  uint64_t id;
  {
    MutexLock lk(mu);
    auto count = perAddress.find(addr);
    if (count != perAddress.end() && count->second >= limits.maxPerAddress) return;
    // Every place may have turned busy since the listener looked: the newcomer waits.
    waitForRoomLocked(lk);
    if (stopped) return;
    if (conns.size() >= limits.maxConnections) {
      auto victim = idlestLocked();
      ::shutdown(victim->second.fd, SHUT_RDWR);
      removeLocked(victim->first);
    }
    id = nextId++;
    conns.emplace(id, Entry{addr, sock.native_handle(), true, accepted});
    ++perAddress[addr];
    ++threads;
  }
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);
  auto shared = std::make_shared<tcp::socket>(std::move(sock));
  try {
    // The thread is joined by reap or stop, both before this object goes.
    auto run = [this, id, shared, accepted] { serve(id, std::move(*shared), accepted); };
    std::thread t = limits.startThread ? limits.startThread(run) : std::thread(run);
    MutexLock lk(mu);
    workers.emplace(id, std::move(t));
  } catch (const std::exception& e) {
    {
      MutexLock lk(mu);
      removeLocked(id);
      --threads;
    }
    changed.NotifyAll();
    log(std::string("http: no thread for a connection: ") + e.what());
    // Answered before its request is read; reading on a moment lets it arrive first.
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\nConnection: close\r\n\r\n"
        "service unavailable\n";
    TimedSocket busy{*shared, Clock::now() + std::chrono::seconds(1)};
    net::write(busy, net::buffer(kBusy), ec);
    shared->shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> scratch;
    for (size_t drained = 0; !ec && drained < 1024 * 1024;)
      drained += busy.read_some(net::buffer(scratch), ec);
  }
}

void Server::Impl::serve(uint64_t id, tcp::socket sock, Clock::time_point accepted) {
  try {
    Conn c(*this, id, sock);
    c.Run(accepted);
  } catch (const std::exception& e) {
    // Out of memory and the like: this connection ends, the service goes on.
    log(std::string("http: connection: ") + e.what());
  }
  {
    MutexLock lk(mu);
    // Gone from the registry before the socket closes, so nobody shuts a reused number.
    removeLocked(id);
    --threads;
    ended.push_back(id);
  }
  changed.NotifyAll();
}

void Server::Impl::reap() {
  std::vector<std::thread> done;
  {
    MutexLock lk(mu);
    for (uint64_t id : ended) {
      // Every thread is registered by the accept loop, which also reaps, so each is found.
      if (auto it = workers.find(id); it != workers.end()) {
        done.push_back(std::move(it->second));
        workers.erase(it);
      }
    }
    ended.clear();
  }
  // Each has left serve() already: its join only waits for the thread's own end.
  for (auto& t : done) t.join();
}

bool Server::Impl::removeLocked(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return false;
  auto count = perAddress.find(it->second.addr);
  if (count != perAddress.end() && --count->second == 0) perAddress.erase(count);
  conns.erase(it);
  return true;
}

std::unordered_map<uint64_t, Server::Impl::Entry>::iterator Server::Impl::idlestLocked() {
  auto best = conns.end();
  auto now = Clock::now();
  // Idle for a moment at least: a phone's kept-alive connection between two requests, or
  // one just accepted, must not give way to each stranger that connects.
  auto idleBefore = now - kIdleAtLeast;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->second.idle && it->second.idleSince < idleBefore &&
        (best == conns.end() || it->second.idleSince < best->second.idleSince))
      best = it;
  }
  if (best != conns.end()) return best;
  // None idle: a body still coming long after its request began is as good as idle, or
  // slow senders on every place could keep a phone out for the whole read limit.
  auto slow = now - kSlowBody;
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    if (it->second.bodySince < slow &&
        (best == conns.end() || it->second.bodySince < best->second.bodySince))
      best = it;
  }
  return best;
}

void Server::Impl::stop() {
  std::call_once(stopOnce, [this] {
    {
      MutexLock lk(mu);
      stopped = true;
      // Every wait of every connection ends at once; running handlers go on to their end,
      // and none starts from now on.
      for (const auto& [id, e] : conns) ::shutdown(e.fd, SHUT_RDWR);
    }
    changed.NotifyAll();
    char byte = 1;
    (void)!::write(wake[1], &byte, 1);
    if (acceptThread.joinable()) acceptThread.join();
    beast::error_code ec;
    acceptor.close(ec);  // a connection that comes now is refused
    if (limits.onStop) limits.onStop();
    std::unordered_map<uint64_t, std::thread> all;
    {
      MutexLock lk(mu);
      // No time limit: a handler may be using what its owner is about to destroy.
      while (threads > 0) changed.Wait(lk);
      all.swap(workers);
      ended.clear();
    }
    for (auto& [id, t] : all) t.join();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port,
                                               Handler handler, Limits limits) {
  auto impl = std::make_shared<Impl>(std::move(limits), std::move(handler));
  std::string where = "listen tcp " + host + ":" + std::to_string(port);
  beast::error_code ec;
  auto addr = net::ip::make_address_v4(host, ec);
  if (ec) return Fail(where + ": bad address");
  tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (ec) return Fail(where + ": bind: " + lowerFirst(ec.message()));
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) return Fail(where + ": listen: " + lowerFirst(ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  if (::pipe(impl->wake.data()) != 0)
    return Fail(where + ": pipe: " + lowerFirst(std::generic_category().message(errno)));
  try {
    impl->acceptThread = std::thread([raw = impl.get()] {
      for (;;) {
        try {
          return raw->acceptLoop();
        } catch (const std::exception& e) {
          // Out of memory and the like: say so, and go on accepting.
          raw->log(std::string("http: accept loop: ") + e.what());
        }
      }
    });
  } catch (const std::exception& e) {
    return Fail(where + ": start: " + lowerFirst(e.what()));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() { impl_->stop(); }

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::string Request::QueryParam(std::string_view name) const {
  std::string ref = "?" + query;
  auto url = boost::urls::parse_uri_reference(ref);
  if (!url) return {};
  for (auto p : url->params())
    if (p.key == name) return p.value;
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

void PlainError(Response& res, int status, std::string_view text) {
  res.status = status;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.Set("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

}  // namespace tl::http
