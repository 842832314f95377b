// The control page's hot answers: the whole state it polls, the pairing link and its QR image.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/file.h"
#include "config/config.h"
#include "pair/book.h"
#include "pair/crypto.h"
#include "server/local/qr.h"
#include "server/local/state.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace {

using namespace tl;
using namespace tl::server;

// A service as the program runs it, with 10 paired phones and a full log of 1000 entries.
struct Busy {
  // The link's address is fixed, so the figures do not depend on the machine's interfaces.
  struct FixedAddress final : NoSystem {
    std::vector<std::string> LocalIPs() override { return {"192.168.1.20"}; }
  };

  tl::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  FixedAddress system;
  std::unique_ptr<Server> srv;

  Busy() {
    auto loaded = config::Store::Load(dir.path());
    if (!loaded) return;
    store = std::move(loaded->store);
    auto saved = store->Update([](config::File& f) {
      for (int i = 0; i < 10; ++i) {
        config::Phone p;
        p.ID = HexEncode(RandomBytes(16));
        p.Name = "Till " + std::to_string(i + 1);
        p.Key = pair::Base64URLEncode(RandomBytes(32));
        p.PairedAt = Time::FromUnix(1741940000 + i, 0, 0);
        p.LastSeen = Time::FromUnix(1741950000 + i, 0, 0);
        p.LastTime = 1741950000000 + i;
        p.Scans = 100 + i;
        f.Phones.push_back(p);
      }
      f.settings.PCName = "Front desk";
    });
    auto key = pair::GenerateKey();
    if (!saved || !key) return;  // no service: ok() is false
    Inputs in;
    in.Cfg = store.get();
    in.PCKey = *key;
    in.Book = std::make_shared<pair::Book>();
    srv = std::make_unique<Server>(Peers{.Sys = &system}, std::move(in));
    for (int i = 0; i < 1000; ++i) {
      LogEntry e;
      e.At = Time::FromUnix(1741940813 + i, 123456789, 3600);
      e.Code = "4006381333931-" + std::to_string(i);
      e.Typed = e.Code + " ⇥ 1 ⏎";
      e.Format = "EAN_13";
      e.Phone = "Till " + std::to_string(i % 10 + 1);
      e.Window = "Numbers";
      e.Status = LogStatus::kTyped;
      srv->Log().Add(std::move(e));
    }
  }
  bool ok() { return srv && srv->Log().Entries().size() == 1000; }
  StateParts parts() { return {srv->Ctx(), srv->Log(), srv->Pairs(), srv->Offer()}; }
};

// GET /local/state with 1000 log entries (the newest 200 are sent) and 10 phones.
void BM_LocalState(benchmark::State& state) {
  Busy b;
  if (!b.ok()) return state.SkipWithError("set-up");
  http::Request req;
  for (auto _ : state) {
    http::Response res;
    localState(b.parts(), req, res);
    if (res.status != 200) return state.SkipWithError("state refused");
    benchmark::DoNotOptimize(res.body);
  }
  http::Response res;
  localState(b.parts(), req, res);
  state.counters["body_bytes"] = static_cast<double>(res.body.size());
}
BENCHMARK(BM_LocalState)->Unit(benchmark::kMicrosecond);

// writeJSON alone, of that state's value.
void BM_WriteJSONState(benchmark::State& state) {
  Busy b;
  if (!b.ok()) return state.SkipWithError("set-up");
  http::Request req;
  http::Response first;
  localState(b.parts(), req, first);
  auto parsed = json::Ordered::parse(first.body, nullptr, false);
  if (parsed.is_discarded()) return state.SkipWithError("state is not JSON");
  for (auto _ : state) {
    http::Response res;
    writeJSON(res, 200, parsed);
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_WriteJSONState)->Unit(benchmark::kMicrosecond);

void BM_PairLink(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        PairLink("192.168.1.20:8790", "k3Jd9Qx2", "AbCdEfGhIjKlMnOp", "Anna's MacBook Pro"));
}
BENCHMARK(BM_PairLink);

// The 320 by 320 QR image of a typical pairing link.
void BM_QRImage(benchmark::State& state) {
  std::string link =
      PairLink("192.168.1.20:8790", "k3Jd9Qx2", "AbCdEfGhIjKlMnOp", "Anna's MacBook Pro");
  for (auto _ : state) {
    auto png = QRPNG(link, 320);
    if (!png) return state.SkipWithError(png.error().message.c_str());
    benchmark::DoNotOptimize(*png);
  }
}
BENCHMARK(BM_QRImage)->Unit(benchmark::kMicrosecond);

}  // namespace
