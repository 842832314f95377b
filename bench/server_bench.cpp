#include <benchmark/benchmark.h>

#include <string>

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
  e.Status = "typed";
  return e;
}

// addLog on a full log: one entry in, the oldest out, and (with a path) the whole file of
// 1000 entries rewritten durably.
void BM_AddLogFull(benchmark::State& state) {
  bool toFile = state.range(0) != 0;
  tl::testing::TempDir dir;
  Server srv;
  for (int i = 0; i < 1000; ++i) srv.addLog(entry(i));
  if (toFile) {
    (void)saveLog(dir.file("scanlog.json"), srv.Log());
    srv.SetLogPath(dir.file("scanlog.json"));
  }
  if (srv.Log().size() != 1000) state.SkipWithError("log not full");
  int i = 1000;
  for (auto _ : state) srv.addLog(entry(i++));
  if (toFile) state.counters["file_bytes"] = static_cast<double>(ReadFile(srv.logPath)->size());
}
BENCHMARK(BM_AddLogFull)->Arg(0)->Arg(1)->ArgNames({"file"})->Unit(benchmark::kMicrosecond);

void BM_EncodeLogFull(benchmark::State& state) {
  std::vector<LogEntry> log;
  for (int i = 0; i < 1000; ++i) log.push_back(entry(i));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeLog(log));
}
BENCHMARK(BM_EncodeLogFull)->Unit(benchmark::kMicrosecond);

void BM_LogCSVFull(benchmark::State& state) {
  std::vector<LogEntry> log;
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
  (void)store->Update([&](config::File& f) {
    config::Phone p;
    p.ID = id;
    p.Name = "Till 1";
    p.Key = pair::Base64URLEncode(shared);
    f.Phones.push_back(p);
  });
  Server srv;
  srv.Cfg = store.get();
  int64_t t = 1766000000000;
  srv.Now = [&] { return Time::FromUnixMilli(t); };
  auto h = srv.signed_([](http::Request&, http::Response& res, const config::Phone&,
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

}  // namespace
