#include <benchmark/benchmark.h>

#include <string>

#include "base/file.h"
#include "base/time.h"
#include "pair/crypto.h"

namespace {

using namespace tl::pair;

const std::string kKey(32, '\x5a');
constexpr int64_t kTime = 1700000000123;

// One accepted request: the path a scan takes through the signed wrapper.
void BM_VerifyAccepted(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const std::string sig = Sign(kKey, "POST", "/api/scan", kTime, body);
  const tl::Time now = tl::Time::FromUnixMilli(kTime);
  for (auto _ : state) {
    auto r = Verify(kKey, "POST", "/api/scan", "1700000000123", sig, body, 0, now);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyAccepted)->Arg(64)->Arg(1024)->Arg(65536);

// A forged request: the cost an unpaired attacker can impose per request.
void BM_VerifyBadSignature(benchmark::State& state) {
  const tl::Time now = tl::Time::FromUnixMilli(kTime);
  const std::string sig(43, 'A');
  for (auto _ : state) {
    auto r = Verify(kKey, "POST", "/api/scan", "1700000000123", sig, "{}", 0, now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_VerifyBadSignature);

void BM_Derive(benchmark::State& state) {
  auto pc = GenerateKey();
  auto phone = GenerateKey();
  const std::string phoneKey = Base64URLEncode(PublicKeyBytes(*phone));
  const std::string phoneID(32, 'a');
  for (auto _ : state) {
    auto r = Derive(*pc, phoneKey, phoneID, PCIDOf(*pc));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Derive);

void BM_DecodeKey(benchmark::State& state) {
  const std::string text = EncodePrivate(*GenerateKey());
  for (auto _ : state) {
    auto r = DecodeKey(text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeKey);

}  // namespace
