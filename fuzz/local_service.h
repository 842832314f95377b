#pragma once

// The local control service as the program runs it, for the targets that post to it: a real
// configuration store in a temporary folder, the service object, and the handler of Local()
// reached with the page's access key.

#include <memory>
#include <string>

#include "config/config.h"
#include "fuzz.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/http.h"
#include "server/local/local.h"
#include "server/server.h"

namespace tl::fuzz {

inline const Time kNow = Time::FromUnix(1741940813, 0, 3600);

struct LocalService {
  TempDir dir;
  std::unique_ptr<config::Store> store;
  server::Inputs inputs;
  std::unique_ptr<server::Server> srv;
  http::Handler handler;

  LocalService() {
    auto loaded = config::Store::Load(dir.path());
    FUZZ_CHECK(loaded.has_value(), dir.path());
    store = std::move(loaded->store);
    auto key = pair::GenerateKey();
    FUZZ_CHECK(key.has_value(), "key");
    inputs.Cfg = store.get();
    inputs.PCKey = *key;
    inputs.LocalKey = "fuzz-local-key";
    UseBook(std::make_shared<pair::Book>());
  }

  // A new service object on `book`, as after a restart (the store stays).
  void UseBook(std::shared_ptr<pair::Book> book) {
    inputs.Book = std::move(book);
    server::Callbacks calls;
    calls.Now = [] { return kNow; };
    calls.SetAutoRun = [](bool) { return Result<void>(); };
    handler = nullptr;
    srv = std::make_unique<server::Server>(std::move(calls), inputs);
    handler = server::Local(*srv, server::kLocalPort);
  }

  // The answer to `method` `path` with `body`, sent the way the page sends it.
  http::Response call(const std::string& method, const std::string& path, const std::string& body) {
    http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.body = body;
    req.headers = {{"Host", "127.0.0.1:8791"},
                   {"Origin", "http://127.0.0.1:8791"},
                   {"X-TL-Local", inputs.LocalKey},
                   {"Content-Type", "application/json"}};
    req.remoteAddr = "127.0.0.1:50000";
    req.localAddr = "127.0.0.1:8791";
    http::Response res;
    handler(req, res);
    return res;
  }
};

}  // namespace tl::fuzz
