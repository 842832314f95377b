// The body of POST /api/scan from a paired phone: decoding, Validate, Plan and Preview, then
// the real handler with a recording typer, which must type each accepted scan exactly once
// and answer a resend of a remembered scan from memory.

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "config/config.h"
#include "format/plan.h"
#include "fuzz.h"
#include "server/scan.h"
#include "server/server.h"

// The scan service's memory, for the bound this target checks.
namespace tl::server {
// Reads seen_ under mu_, the lock it is used with here, so the checks can look at the remembered
// scans without going through a request.
struct ScanServiceTestAccess {
  static size_t size(ScanService& s) {
    MutexLock lock(s.mu_);
    return s.seen_.size();
  }
  static bool remembers(ScanService& s, const std::string& key) {
    MutexLock lock(s.mu_);
    return s.seen_.contains(key);
  }
};
}  // namespace tl::server

namespace {

using tl::server::ScanServiceTestAccess;

using tl::format::Steps;

// Keeps only the last plan, so millions of runs do not pile up recorded calls.
class LastTyper : public tl::format::Typer {
 public:
  // Reports success every time and ignores the int argument. The count goes up on each call, even
  // for a plan equal to the last one, so a repeated typing cannot go unnoticed.
  tl::Result<void> Type(const Steps& plan, int) override {
    ++calls;
    last = plan;
    return {};
  }
  // Never reset; post compares the values before and after a request.
  int calls = 0;
  Steps last;
};

struct Service {
  tl::fuzz::TempDir dir;
  std::unique_ptr<tl::config::Store> store;
  // Shared with the server through Inputs, so the target can read what the handler typed.
  std::shared_ptr<LastTyper> typer = std::make_shared<LastTyper>();
  std::unique_ptr<tl::server::Server> srv;
  tl::config::Phone phone;

  Service() {
    auto loaded = tl::config::Store::Load(dir.path());
    FUZZ_CHECK(loaded.has_value(), dir.path());
    store = std::move(loaded->store);
    phone.ID = "0123456789abcdef0123456789abcdef";
    phone.Name = "Till 1";
    FUZZ_CHECK(store->Update([&](tl::config::File& f) { f.Phones.push_back(phone); }).has_value(),
               dir.path());
    // The clock stands still, so a scan and its resend carry the same time.
    tl::server::Peers peers{.Now = [] { return tl::Time::FromUnix(1741940813, 0, 3600); }};
    tl::server::Inputs in;
    in.Cfg = store.get();
    in.Typer = typer;
    srv = std::make_unique<tl::server::Server>(std::move(peers), std::move(in));
  }

  // One service serves all inputs, so its log and remembered scans build up from input to input;
  // the limit checks at the end of the target depend on that.
  static Service& get() {
    static Service s;
    return s;
  }

  // Runs the handler on `body`: the answer, and whether the typer was called.
  std::pair<tl::http::Response, bool> post(const std::string& body) {
    tl::http::Request req;
    req.method = "POST";
    req.path = "/api/scan";
    req.body = body;
    tl::http::Response res;
    int before = typer->calls;
    // Calls the scan handler directly with the phone already chosen, so the request needs no
    // signature headers.
    srv->Scans().scan(req, res, phone, body);
    FUZZ_CHECK(typer->calls - before <= 1, "typed more than once");
    return {res, typer->calls != before};
  }

  bool remembered(const std::string& id) {
    // Scans are remembered per phone: ID "7" is looked up as "0123456789abcdef0123456789abcdef/7".
    return ScanServiceTestAccess::remembers(srv->Scans(), phone.ID + "/" + id);
  }
};

// Text counts as valid when ValidUTF8 hands it back unchanged.
bool utf8(std::string_view s) { return tl::json::ValidUTF8(s) == s; }

// Holds a plan to one form: a text step has text, any other step has none, and neighbouring texts
// are joined. Text "a" followed by text "b" fails at i = 1, where "ab" in one step passes.
void checkPlan(const Steps& plan) {
  for (size_t i = 0; i < plan.size(); ++i) {
    const auto& s = plan[i];
    FUZZ_CHECK(s.T != tl::format::StepKind::kUnknown, std::string(KindName(s)));
    if (s.T == tl::format::StepKind::kText) {
      FUZZ_CHECK(!s.V.empty(), "empty text step");
      FUZZ_CHECK(utf8(s.V), "text step not UTF-8");
      FUZZ_CHECK(i == 0 || plan[i - 1].T != tl::format::StepKind::kText, "adjacent text steps");
    } else {
      FUZZ_CHECK(s.V.empty(), "value on " + std::string(KindName(s)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(tl::fuzz::Text(data, size));
  Service& svc = Service::get();

  auto sc = tl::server::readScanBody(body);
  std::optional<tl::Error> invalid;
  if (!sc) {
    FUZZ_CHECK(sc.error().message == "bad request", sc.error().message);
  } else {
    // Clean and stripControl below are also run on codes that Validate refuses; only Plan and
    // Preview need a valid scan.
    if (auto valid = tl::format::Validate(sc->Code, sc->Steps); !valid) invalid = valid.error();
    std::string clean = tl::format::Clean(sc->Code);
    FUZZ_CHECK(utf8(clean), "Clean gave bad UTF-8");
    FUZZ_CHECK(tl::format::Clean(clean) == clean, "Clean is not idempotent");
    FUZZ_CHECK(utf8(tl::format::stripControl(sc->Code)), "stripControl gave bad UTF-8");
    if (!invalid) {
      Steps plan = tl::format::Plan(sc->Code, sc->Steps);
      checkPlan(plan);
      FUZZ_CHECK(utf8(tl::format::Preview(plan)), "Preview gave bad UTF-8");
    }
  }

  // Must be read before the post, which may itself add this ID. An earlier input may have used the
  // same ID, since the service is kept.
  bool wasSeen = sc && !sc->ID.empty() && svc.remembered(sc->ID);
  auto [res, typed] = svc.post(body);
  auto answer = tl::json::Parse(res.body);
  FUZZ_CHECK(answer.has_value() && answer->is_object(), res.body);
  // An ID that is too long is a third ground for refusal, besides a body that does not decode and
  // a scan that fails Validate.
  bool accepted = sc && !invalid && sc->ID.size() <= tl::server::kMaxScanIDBytes;
  if (!accepted) {
    FUZZ_CHECK(res.status == 400 && !typed, res.body);
    FUZZ_CHECK(answer->contains("error"), res.body);
    return 0;
  }
  FUZZ_CHECK(res.status == 200, res.body);
  Steps plan = tl::format::Plan(sc->Code, sc->Steps);
  // The remembered answer may come from an earlier input with the same ID but another code, so it
  // is not compared with this plan.
  if (wasSeen) {
    FUZZ_CHECK(!typed, "a remembered scan was typed again");
  } else {
    // An accepted scan can have an empty plan: the status is still 200, but nothing is typed and
    // "ok" is false.
    FUZZ_CHECK(typed == !plan.empty(), res.body);
    if (typed) FUZZ_CHECK(svc.typer->last == plan, "typed something else than the plan");
    FUZZ_CHECK((*answer)["ok"] == typed, res.body);
  }

  // The phone resends when it missed the answer: with an ID it is not typed again.
  auto [again, typedAgain] = svc.post(body);
  FUZZ_CHECK(again.status == 200, again.body);
  if (!sc->ID.empty()) {
    FUZZ_CHECK(!typedAgain, "a resend was typed again");
    // The whole body must match, so the phone learns the outcome of the first attempt.
    FUZZ_CHECK(again.body == res.body, again.body + " after " + res.body);
  } else {
    // Without an ID nothing ties the two posts together, so the second is typed like a new scan.
    FUZZ_CHECK(typedAgain == !plan.empty(), again.body);
  }
  FUZZ_CHECK(svc.srv->Log().Entries().size() <= tl::server::kMaxLogEntries, "log over its limit");
  FUZZ_CHECK(ScanServiceTestAccess::size(svc.srv->Scans()) <= tl::server::kMaxSeen,
             "repeat memory over its limit");
  return 0;
}
