// The only file that speaks Beast: Beast is slow to compile, and keeping it here leaves the
// handlers plain C++.
#include "server/http.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// A peer that closed must not end the process with SIGPIPE. Linux takes a flag per call;
// macOS has none, and Asio sets SO_NOSIGPIPE on every socket it accepts there instead.
#if defined(__linux__)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif

namespace tl::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Runs each job on a thread of its own: an idle thread when there is one, else a new one.
// Threads that stay idle for a while end, so a burst does not leave threads behind.
class Workers {
 public:
  void Run(std::function<void()> job) {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

  // Waits until every job has run and every thread has ended.
  void Stop() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_.wait(lk, [this] { return threads_ == 0; });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        job();
        job = nullptr;
        lk.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(30),
                               [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
    }
    if (--threads_ == 0) done_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

// How long a worker that has just answered waits for the next request of a kept-alive
// connection before handing the connection back to the I/O thread. A client that sends
// at once is served without a thread hop; the wait is far below every limit.
constexpr auto kReadOn = std::chrono::milliseconds(5);
// Bytes a worker buffers of one request before it leaves the rest to the I/O thread.
constexpr size_t kMaxBuffered = 256 * 1024;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

struct Server::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  Handler handler;
  Limits limits;
  Workers workers;
  std::thread ioThread;
  uint16_t port = 0;

  // Touched on the I/O thread only.
  size_t open = 0;
  std::map<std::string, size_t> perAddress;
  bool accepting = false;
  // Set on the I/O thread; read by workers that serve a connection.
  std::atomic<bool> stopped{false};
  std::once_flag stopOnce;

  void accept();
  void release(const std::string& addr);
  void stop();
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* srv, tcp::socket sock, std::string addr)
      : srv_(srv), stream_(std::move(sock)), addr_(std::move(addr)) {
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = remote.address().to_string() + ":" + std::to_string(remote.port());
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) localAddr_ = local.address().to_string() + ":" + std::to_string(local.port());
  }

  void Start() { readHeader(); }

  // Closes the connection now (used when the service stops).
  void Abort() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  const Limits& limits() const { return srv_->limits; }

  // Waits for the first byte of the next request on a kept-alive connection.
  void waitIdle() {
    if (buffer_.size() > 0) return readHeader();
    auto idle = limits().idle ? *limits().idle : limits().read ? *limits().read : limits().header;
    stream_.expires_after(idle);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->finish();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    newRequest();
    continueHeader();
  }

  void newRequest() {
    start_ = Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits().maxHeaderBytes));
    parser_->body_limit(limits().maxBodyBytes);
  }

  void continueHeader() {
    stream_.expires_at(start_ + limits().header);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->onHeader(ec);
                             });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return readFailed(ec);
    headerDone_ = Clock::now();
    auto length = parser_->content_length();
    if (length && *length > limits().maxBodyBytes) {
      return refuse(413, "request body too large");
    }
    continueBody();
  }

  // After the header: the rest of the request under the read limit.
  void continueBody() {
    if (limits().read) {
      stream_.expires_at(start_ + *limits().read);
    } else {
      stream_.expires_never();
    }
    if (parser_->is_done()) return dispatch();
    auto& req = parser_->get();
    auto expect = req[bhttp::field::expect];
    if (iequals(expect, "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->finish();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->readFailed(ec);
                        self->dispatch();
                      });
  }

  void readFailed(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == net::error::no_buffer_space)
      return refuse(431, "request header fields too large");
    if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == bhttp::error::partial_message)
      return finish();
    refuse(400, "bad request");
  }

  // Answers a request that could not be read, then closes.
  void refuse(int status, std::string_view text) {
    Response res;
    PlainError(res, status, text);
    keepAlive_ = false;
    head_ = false;
    headerDone_ = Clock::now();
    write(std::move(res));
  }

  // Moves the parsed request into `req`; false for a target that is no URI reference.
  bool takeRequest(Request& req) {
    auto msg = parser_->release();
    parser_.reset();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto url = boost::urls::parse_uri_reference(req.target);
    if (!url || req.target.empty()) return false;
    req.path = url->path();
    req.query = std::string(url->encoded_query());
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remoteAddr = remoteAddr_;
    req.localAddr = localAddr_;
    return true;
  }

  void dispatch() {
    Request req;
    if (!takeRequest(req)) return refuse(400, "bad request");
    // The worker owns the connection until it hands it back: no operation is pending on
    // the I/O thread meanwhile, and the worker never touches the stream's timer.
    stream_.expires_never();
    srv_->workers.Run([self = shared_from_this(), req = std::move(req)]() mutable {
      self->serve(std::move(req));
    });
  }

  // On a worker: runs the handler, writes its answer and, while the client sends its next
  // request at once (keep-alive), reads and serves that too on this thread. Each thread
  // hop costs a wake-up, which on a busy machine costs more than the request itself. The
  // connection goes back to the I/O thread as soon as the socket would block, so an idle
  // or slow client still costs a socket, not a thread.
  void serve(Request req) {
    for (;;) {
      Response res;
      try {
        srv_->handler(req, res);
      } catch (...) {
        res = Response{};
        PlainError(res, 500, "internal server error");
      }
      if (!sendNow(std::move(res))) return;
      req = Request{};
      if (!readNow(req)) return;
    }
  }

  template <class F>
  void onIO(F f) {
    net::post(stream_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      f(*self);
    });
  }

  // On a worker: writes the answer without waiting. True when it went out whole on a
  // kept-alive connection, so the worker may read on; otherwise the I/O thread takes over.
  bool sendNow(Response res) {
    if (srv_->stopped) {
      onIO([](Conn& c) { c.finish(); });
      return false;
    }
    if (limits().write && Clock::now() >= headerDone_ + *limits().write) {
      onIO([](Conn& c) { c.finish(); });
      return false;
    }
    bhttp::response<bhttp::string_body> out;
    fill(out, std::move(res));
    wire_.clear();
    bhttp::serializer<false, bhttp::string_body> sr{out};
    beast::error_code ec;
    do {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto b : beast::buffers_range_ref(buffers))
          wire_.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !sr.is_done());
    if (ec) {
      onIO([](Conn& c) { c.finish(); });
      return false;
    }
    size_t sent = 0;
    int fd = stream_.socket().native_handle();
    while (sent < wire_.size()) {
      ssize_t n = ::send(fd, wire_.data() + sent, wire_.size() - sent, kNoSignal | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        onIO([](Conn& c) { c.finish(); });
        return false;
      }
    }
    if (sent < wire_.size()) {
      // A slow reader: the I/O thread writes the rest under the write limit.
      wire_.erase(0, sent);
      onIO([](Conn& c) { c.writeRest(); });
      return false;
    }
    if (!keepAlive_) {
      onIO([](Conn& c) { c.lingerClose({}); });
      return false;
    }
    return true;
  }

  // On a worker: the next request, when it arrives complete within a moment. Otherwise the
  // I/O thread goes on reading from where this left off, under the usual limits.
  bool readNow(Request& req) {
    auto until = Clock::now() + kReadOn;
    int fd = stream_.socket().native_handle();
    bool begun = false;  // bytes of the next request went into the parser
    bool header = false;
    for (;;) {
      if (buffer_.size() > 0) {
        if (!begun) {
          newRequest();
          begun = true;
        }
        beast::error_code ec;
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          onIO([ec](Conn& c) { c.readFailed(ec); });
          return false;
        }
        if (!header && parser_->is_header_done()) {
          header = true;
          headerDone_ = Clock::now();
          auto length = parser_->content_length();
          if (length && *length > limits().maxBodyBytes) {
            onIO([](Conn& c) { c.refuse(413, "request body too large"); });
            return false;
          }
          if (iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
            // The I/O thread sends "100 Continue" and reads the body.
            onIO([](Conn& c) { c.continueBody(); });
            return false;
          }
        }
        if (parser_->is_done()) {
          if (takeRequest(req)) return true;
          onIO([](Conn& c) { c.refuse(400, "bad request"); });
          return false;
        }
        if (used > 0 && buffer_.size() > 0) continue;
      }
      if (srv_->stopped) {
        onIO([](Conn& c) { c.finish(); });
        return false;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (buffer_.size() >= kMaxBuffered) {
        // The parser keeps asking for more than the header limit allows; let the I/O
        // path fail the request the usual way.
        break;
      }
      auto space = buffer_.prepare(std::min<size_t>(4096, kMaxBuffered - buffer_.size()));
      ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_.commit(static_cast<size_t>(n));
      } else if (n == 0) {
        // The client closed: between requests that is the normal end of a connection.
        onIO([](Conn& c) { c.finish(); });
        return false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        onIO([](Conn& c) { c.finish(); });
        return false;
      }
    }
    // Nothing more for now: back to the I/O thread, which waits without holding a thread.
    if (!begun) {
      onIO([](Conn& c) { c.waitIdle(); });
    } else if (!header) {
      onIO([](Conn& c) { c.continueHeader(); });
    } else {
      onIO([](Conn& c) { c.continueBody(); });
    }
    return false;
  }

  // The rest of an answer the worker could not send at once.
  void writeRest() {
    if (srv_->stopped) return finish();
    if (limits().write) {
      stream_.expires_at(headerDone_ + *limits().write);
    } else {
      stream_.expires_never();
    }
    net::async_write(stream_, net::buffer(wire_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->wire_.clear();
                       if (ec || !self->keepAlive_) return self->lingerClose(ec);
                       self->waitIdle();
                     });
  }

  void fill(bhttp::response<bhttp::string_body>& out, Response res) {
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out.insert(name, value);
    out.body() = std::move(res.body);
    out.prepare_payload();
    if (head_) out.body().clear();  // Content-Length stays that of the GET answer
    out.keep_alive(keepAlive_);
  }

  void write(Response res) {
    if (srv_->stopped) return finish();
    if (limits().write) {
      auto deadline = headerDone_ + *limits().write;
      // The phone gave up on this answer already; sending it late helps nobody.
      if (Clock::now() >= deadline) return finish();
      stream_.expires_at(deadline);
    } else {
      stream_.expires_never();
    }
    res_.emplace();
    auto& out = *res_;
    fill(out, std::move(res));
    bhttp::async_write(stream_, out, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->res_.reset();
      if (ec || !self->keepAlive_) return self->lingerClose(ec);
      self->waitIdle();
    });
  }

  // Closes after an answer that ends the connection. Reading what the client still sends
  // for a moment keeps the kernel from resetting the connection before the answer arrives.
  void lingerClose(beast::error_code writeErr) {
    if (writeErr) return finish();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(1));
    drain_ = 0;
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drain_ += n;
                              if (ec || self->drain_ > 4 * 1024 * 1024) return self->finish();
                              self->drain();
                            });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    srv_->release(addr_);
  }

  // The service outlives its connections: they live in its I/O context's handlers.
  Server::Impl* srv_;
  beast::tcp_stream stream_;
  std::string addr_;
  std::string remoteAddr_, localAddr_;
  beast::flat_buffer buffer_{256 * 1024};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::string wire_;  // an answer as bytes, written by a worker
  Clock::time_point start_, headerDone_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool finished_ = false;
  size_t drain_ = 0;
  std::array<char, 16384> scratch_{};
};

}  // namespace

void Server::Impl::accept() {
  if (stopped || accepting) return;
  accepting = true;
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket sock) {
    self->accepting = false;
    if (self->stopped) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of file descriptors and the like: try again shortly rather than spinning.
      auto timer = std::make_shared<net::steady_timer>(self->io, std::chrono::milliseconds(100));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    beast::error_code aec;
    auto remote = sock.remote_endpoint(aec);
    std::string addr = aec ? std::string() : remote.address().to_string();
    if (aec || self->perAddress[addr] >= self->limits.maxPerAddress) {
      if (!aec && self->perAddress[addr] == 0) self->perAddress.erase(addr);
      sock.close(aec);
    } else {
      ++self->perAddress[addr];
      ++self->open;
      int one = 1;
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::make_shared<Conn>(self, std::move(sock), addr)->Start();
    }
    if (self->open < self->limits.maxConnections) self->accept();
  });
}

void Server::Impl::release(const std::string& addr) {
  if (open > 0) --open;
  auto it = perAddress.find(addr);
  if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  if (!stopped && open < limits.maxConnections) accept();
}

void Server::Impl::stop() {
  std::call_once(stopOnce, [this] {
    std::promise<void> closed;
    net::post(io, [this, &closed] {
      stopped = true;
      beast::error_code ec;
      acceptor.close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    // Handlers that are running finish first; their answers are then dropped.
    workers.Stop();
    io.stop();
    if (ioThread.joinable()) ioThread.join();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, uint16_t port,
                                               Handler handler, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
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
  if (ec) return Fail(where + ": listen: " + lowerFirst(ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  impl->ioThread = std::thread([raw = impl.get()] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // A completion handler must never take the service down; keep serving.
      }
    }
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
