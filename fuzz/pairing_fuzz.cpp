// The body of POST /api/pair from anyone on the local network, through the real phone-facing
// handler: refused cleanly, or filed as a request whose name is cleaned and whose status can
// be read back; with the pairing code, stored as a phone. The text "@CODE@" in an input
// stands for the current pairing code, so the code path is reached.

#include <memory>

#include "base/json.h"
#include "config/config.h"
#include "fuzz.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/pairing.h"
#include "server/server.h"

namespace {

const tl::Time kNow = tl::Time::FromUnix(1741940813, 0, 3600);

struct Service {
  tl::fuzz::TempDir dir;
  std::unique_ptr<tl::config::Store> store;
  tl::server::Inputs inputs;
  std::unique_ptr<tl::server::Server> srv;
  tl::http::Handler lan;

  Service() {
    auto loaded = tl::config::Store::Load(dir.path());
    FUZZ_CHECK(loaded.has_value(), dir.path());
    store = std::move(loaded->store);
    auto key = tl::pair::GenerateKey();
    FUZZ_CHECK(key.has_value(), "key");
    inputs.Cfg = store.get();
    inputs.PCKey = *key;
  }

  // A new service object on `book`, as after a restart (the store stays).
  void UseBook(std::shared_ptr<tl::pair::Book> book) {
    inputs.Book = std::move(book);
    tl::server::Peers peers{.Now = [] { return kNow; }};
    lan = nullptr;
    srv = std::make_unique<tl::server::Server>(std::move(peers), inputs);
    lan = srv->LAN();
  }

  static Service& get() {
    static Service s;
    return s;
  }

  tl::http::Response call(const std::string& method, const std::string& path,
                          const std::string& body) {
    tl::http::Request req;
    req.method = method;
    req.target = path;
    req.path = path;
    req.body = body;
    req.remoteAddr = "192.168.1.20:50000";
    req.localAddr = "192.168.1.10:8790";
    req.headers = {{"Host", "192.168.1.10:8790"}};
    tl::http::Response res;
    lan(req, res);
    return res;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& svc = Service::get();
  std::string body(tl::fuzz::Text(data, size));
  tl::fuzz::CheckName(tl::server::cleanName(body));

  // A fresh book for each input: attempts, code and requests of earlier inputs do not count.
  auto book = std::make_shared<tl::pair::Book>();
  svc.UseBook(book);
  std::string code = book->Code(kNow).first;
  for (size_t at; (at = body.find("@CODE@")) != std::string::npos;) body.replace(at, 6, code);

  auto res = svc.call("POST", "/api/pair", body);
  auto answer = tl::json::Parse(res.body);
  FUZZ_CHECK(answer.has_value() && answer->is_object(), res.body);
  switch (res.status) {
    case 400:
    case 403:
      FUZZ_CHECK(answer->contains("error"), res.body);
      FUZZ_CHECK(book->Pending(kNow).empty(), "a refused request was filed");
      break;
    case 202: {
      FUZZ_CHECK((*answer)["status"] == "pending", res.body);
      std::string check = (*answer)["check"].get<std::string>();
      FUZZ_CHECK(check.size() == 4 && check.find_first_not_of("0123456789") == std::string::npos,
                 check);
      auto pending = book->Pending(kNow);
      FUZZ_CHECK(pending.size() == 1, res.body);
      const auto& r = pending[0];
      FUZZ_CHECK(tl::pair::MatchPhoneID(r.PhoneID), r.PhoneID);
      FUZZ_CHECK(r.Key.size() == 32 && r.Check == check, res.body);
      tl::fuzz::CheckName(r.Name);
      std::string id = (*answer)["req"].get<std::string>();
      auto status = svc.call("GET", "/api/pair/" + id, "");
      FUZZ_CHECK(status.status == 200 && status.body.find("\"pending\"") != std::string::npos,
                 status.body);
      break;
    }
    case 200:
    case 409: {
      FUZZ_CHECK(res.status == 409 || (*answer)["status"] == "approved", res.body);
      auto phones = svc.store->Get().Phones;
      FUZZ_CHECK(phones.size() <= tl::server::kMaxPhones, "over the phone limit");
      if (res.status == 200) {
        FUZZ_CHECK(phones.size() == 1, res.body);  // the store is emptied after each input
        tl::fuzz::CheckName(phones[0].Name);
        FUZZ_CHECK(tl::pair::MatchPhoneID(phones[0].ID), phones[0].ID);
        auto key = tl::pair::Base64URLDecode(phones[0].Key);
        FUZZ_CHECK(key && key->size() == 32, phones[0].Key);
        FUZZ_CHECK(!book->UseCode(code, kNow), "the code works twice");
      }
      FUZZ_CHECK(svc.store->Update([](tl::config::File& f) { f.Phones.clear(); }).has_value(),
                 "save");
      break;
    }
    default: FUZZ_CHECK(false, std::to_string(res.status) + " " + res.body);
  }
  return 0;
}
