#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "pair/crypto.h"
#include "server/scanlog.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace {

using namespace tl;
using namespace tl::server;

LogEntry entry(int i) {
  LogEntry e;
  e.At = Time::FromUnix(1741940813 + i, 123456789, 3600);
  e.Code = "4006381333931-" + std::to_string(i);
  e.Typed = e.Code + " ⇥ 1 ⏎";
  e.Format = "EAN_13";
  e.Phone = "Till 1";
  e.Window = "Numbers";
  e.Status = LogStatus::kTyped;
  return e;
}

// Adding to a full log: one entry in, the oldest out, and (with a path) the whole file of
// 1000 entries rewritten durably.
void BM_AddLogFull(benchmark::State& state) {
  bool toFile = state.range(0) != 0;
  tl::testing::TempDir dir;
  const std::string path = dir.file("scanlog.json");
  ScanLog log;
  for (int i = 0; i < 1000; ++i) log.Add(entry(i));
  if (toFile) {
    if (auto saved = saveLog(path, log.Entries()); !saved)
      return state.SkipWithError(saved.error().message.c_str());
    log.SetLogPath(path);
  }
  if (log.Entries().size() != 1000) return state.SkipWithError("log not full");
  int i = 1000;
  for (auto _ : state) log.Add(entry(i++));
  if (toFile) state.counters["file_bytes"] = static_cast<double>(ReadFile(path)->size());
}
BENCHMARK(BM_AddLogFull)->Arg(0)->Arg(1)->ArgNames({"file"})->Unit(benchmark::kMicrosecond);

void BM_EncodeLogFull(benchmark::State& state) {
  std::vector<LogEntry> log;
  log.reserve(1000);
  for (int i = 0; i < 1000; ++i) log.push_back(entry(i));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLog(log));
}
BENCHMARK(BM_EncodeLogFull)->Unit(benchmark::kMicrosecond);

void BM_LogCSVFull(benchmark::State& state) {
  std::vector<LogEntry> log;
  log.reserve(1000);
  for (int i = 0; i < 1000; ++i) log.push_back(entry(i));
  for (auto _ : state) benchmark::DoNotOptimize(LogCSV(log));
}
BENCHMARK(BM_LogCSVFull)->Unit(benchmark::kMicrosecond);

// One accepted signed request through the wrapper: find the phone, verify the signature and
// the time, record lastTime and lastSeen in one store update that rewrites config.json.
void BM_SignedAccepted(benchmark::State& state) {
  tl::testing::TempDir dir;
  auto loaded = config::Store::Load(dir.path());
  if (!loaded) {
    state.SkipWithError("store");
    return;
  }
  auto store = std::move(loaded->store);
  std::string shared = RandomBytes(32);
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto saved = store->Update([&](config::File& f) {
    config::Phone p;
    p.ID = id;
    p.Name = "Till 1";
    p.Key = pair::Base64URLEncode(shared);
    f.Phones.push_back(p);
  });
  if (!saved) return state.SkipWithError(saved.error().message.c_str());
  int64_t t = 1766000000000;
  Peers peers{.Now = [&] { return Time::FromUnixMilli(t); }};
  Inputs in;
  in.Cfg = store.get();
  Server srv(std::move(peers), std::move(in));
  auto h = srv.Signed([](http::Request&, http::Response& res, const config::Phone&,
                         const std::string&) { res.status = 204; });
  const std::string body = R"({"id":"s","code":"4006381333931"})";
  for (auto _ : state) {
    state.PauseTiming();
    ++t;
    http::Request r;
    r.method = "POST";
    r.path = "/api/scan";
    r.body = body;
    r.headers = {{"X-TL-Phone", id},
                 {"X-TL-Time", std::to_string(t)},
                 {"X-TL-Sig", pair::Sign(shared, "POST", "/api/scan", t, body)}};
    http::Response res;
    state.ResumeTiming();
    h(r, res);
    if (res.status != 204) state.SkipWithError("request refused");
  }
}
BENCHMARK(BM_SignedAccepted)->Unit(benchmark::kMicrosecond);

// Signed requests of several phones at once, one thread per phone, one store: saves that
// overlap are written together, so the rate rises with the phones while one save runs.
struct SharedSigned {
  tl::testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<Server> srv;
  http::Handler h;
  std::vector<std::string> ids, keys;

  explicit SharedSigned(int phones) {
    auto loaded = config::Store::Load(dir.path());
    if (!loaded) return;
    store = std::move(loaded->store);
    for (int i = 0; i < phones; ++i) {
      ids.push_back(HexEncode(RandomBytes(16)));
      keys.push_back(RandomBytes(32));
    }
    auto saved = store->Update([&](config::File& f) {
      for (int i = 0; i < phones; ++i) {
        config::Phone p;
        p.ID = ids[i];
        p.Name = "Till " + std::to_string(i + 1);
        p.Key = pair::Base64URLEncode(keys[i]);
        f.Phones.push_back(p);
      }
    });
    if (!saved) return;  // no handler: the loop reports the set-up as failed
    Inputs in;
    in.Cfg = store.get();
    srv = std::make_unique<Server>(Peers(), std::move(in));
    h = srv->Signed([](http::Request&, http::Response& res, const config::Phone&,
                       const std::string&) { res.status = 204; });
  }
};

void BM_SignedAcceptedPhones(benchmark::State& state) {
  static std::unique_ptr<SharedSigned> shared;
  if (state.thread_index() == 0) shared = std::make_unique<SharedSigned>(state.threads());
  // The loop's start waits for every thread, so the set-up above is done by then.
  const std::string body = "{}";
  int64_t t = tl::Now().UnixMilli();
  for (auto _ : state) {
    auto& s = *shared;
    if (!s.h) {
      state.SkipWithError("set-up");
      break;
    }
    size_t me = static_cast<size_t>(state.thread_index());
    ++t;
    http::Request r;
    r.method = "POST";
    r.path = "/api/status";
    r.body = body;
    r.headers = {{"X-TL-Phone", s.ids[me]},
                 {"X-TL-Time", std::to_string(t)},
                 {"X-TL-Sig", pair::Sign(s.keys[me], "POST", "/api/status", t, body)}};
    http::Response res;
    s.h(r, res);
    if (res.status != 204) state.SkipWithError("request refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedAcceptedPhones)
    ->Threads(1)
    ->Threads(4)
    ->Threads(10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A signed status of one phone from a config.json that holds `phones` records, as a start
// finds it: the wrapper finds the phone, verifies it, records the request time (one save of
// config.json) and answers. The file's size must not make each request dearer.
void BM_SignedStatusFromFile(benchmark::State& state) {
  const auto phones = static_cast<size_t>(state.range(0));
  tl::testing::TempDir dir;
  std::string shared = RandomBytes(32);
  const std::string key = pair::Base64URLEncode(shared);
  std::string id;
  {
    // Written as text: building 100,000 records through the store would take minutes.
    std::string text =
        R"({"version":1,"installId":"0123456789abcdef0123456789abcdef",)"
        R"("secret":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
        R"("createdAt":"2025-01-02T03:04:05Z","settings":{"port":8790},"phones":[)";
    for (size_t i = 0; i < phones; ++i) {
      std::string pid = HexEncode(RandomBytes(16));
      if (i > 0) text += ',';
      text += R"({"id":")";
      text += pid;
      text += R"(","name":"Till )";
      text += std::to_string(i + 1);
      text += R"(","key":")";
      text += key;
      text += R"(","pairedAt":"2025-01-02T03:04:05Z","lastSeen":"0001-01-01T00:00:00Z"})";
      id = pid;  // the newest phone, the one a store that keeps only some still has
    }
    text += "]}";
    if (auto written = WriteFileAtomic(dir.file("config.json"), text); !written)
      return state.SkipWithError(written.error().message.c_str());
  }
  auto loaded = config::Store::Load(dir.path());
  if (!loaded) return state.SkipWithError("store");
  auto store = std::move(loaded->store);
  int64_t t = 1766000000000;
  Peers peers{.Now = [&] { return Time::FromUnixMilli(t); }};
  Inputs in;
  in.Cfg = store.get();
  auto pcKey = pair::GenerateKey();
  if (!pcKey) return state.SkipWithError("key");
  in.PCKey = std::move(*pcKey);
  Server srv(std::move(peers), std::move(in));
  auto h = srv.LAN();
  const std::string body = "{}";
  for (auto _ : state) {
    state.PauseTiming();
    ++t;
    http::Request r;
    r.method = "POST";
    r.path = "/api/status";
    r.remoteAddr = "192.168.1.20:50000";
    r.body = body;
    r.headers = {{"Host", "192.168.1.10:8790"},
                 {"X-TL-Phone", id},
                 {"X-TL-Time", std::to_string(t)},
                 {"X-TL-Sig", pair::Sign(shared, "POST", "/api/status", t, body)}};
    http::Response res;
    state.ResumeTiming();
    h(r, res);
    if (res.status != 200) state.SkipWithError(("status refused: " + res.body).c_str());
  }
}
BENCHMARK(BM_SignedStatusFromFile)
    ->Arg(1)
    ->Arg(100000)
    ->ArgNames({"phones"})
    ->Unit(benchmark::kMicrosecond);

// The phone service's gate on a phone's signed scan as it arrives: six headers, the Host an
// address with a port (range 0), or a .local name (range 1).
void BM_PhoneGate(benchmark::State& state) {
  http::Request r;
  r.headers = {{"Host", state.range(0) == 0 ? "192.168.1.20:8790" : "Annas-MacBook-Pro.local:8790"},
               {"Content-Type", "application/json"},
               {"Content-Length", "96"},
               {"X-TL-Phone", "0123456789abcdef0123456789abcdef"},
               {"X-TL-Time", "1766000000123"},
               {"X-TL-Sig", "nE0yTQ3vLzm9S8y3aXh2x0cW3hCq1m2Q0Y5m3xkQ2zQ"}};
  for (auto _ : state) {
    auto refusal = phoneGate(r);
    benchmark::DoNotOptimize(refusal);
    if (refusal) state.SkipWithError("phone refused");
  }
}
BENCHMARK(BM_PhoneGate)->Arg(0)->Arg(1);

}  // namespace
