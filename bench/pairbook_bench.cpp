#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "base/strformat.h"
#include "base/time.h"
#include "pair/book.h"

namespace {

using namespace std::chrono_literals;

// Pairing attempts from ever new addresses, 1 ms apart: the per-attempt cost and how many
// addresses the attempt memory holds at most (it should level off at about two minutes'
// worth of addresses, however many there were in all).
void BM_AllowManyAddresses(benchmark::State& state) {
  const int64_t total = state.range(0);
  size_t most = 0;
  for (auto _ : state) {
    tl::pair::Book book;
    tl::Time start = tl::Now();
    for (int64_t i = 0; i < total; ++i) {
      std::string addr = tl::StrFormat("10.%d.%d.%d", static_cast<int>(i >> 16 & 255),
                                       static_cast<int>(i >> 8 & 255), static_cast<int>(i & 255));
      benchmark::DoNotOptimize(book.Allow(addr, start.Add(std::chrono::milliseconds(i))));
    }
    most = std::max(most, book.TrackedAddresses());
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["addresses"] = static_cast<double>(total);
  state.counters["tracked_at_end"] = static_cast<double>(most);
}
BENCHMARK(BM_AllowManyAddresses)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

// One address hammering the route: the refusal path.
void BM_AllowRefused(benchmark::State& state) {
  tl::pair::Book book;
  tl::Time now = tl::Now();
  for (int i = 0; i < 5; ++i) (void)book.Allow("192.168.1.20", now);
  for (auto _ : state) benchmark::DoNotOptimize(book.Allow("192.168.1.20", now));
}
BENCHMARK(BM_AllowRefused);

}  // namespace
