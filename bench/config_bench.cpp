#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace {

// A data folder of its own under the temporary folder, removed at the end.
struct Folder {
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tallowin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// One durable save of config.json with N changes waiting for it: all N writers change the
// configuration at once and wait for the disk. With a group commit that groups, a round
// costs about one save whatever N is (rounds/s stays, changes/s grows with N).
void BM_SaveWithWaiting(benchmark::State& state) {
  const auto writers = static_cast<int>(state.range(0));
  Folder folder;
  auto loaded = tl::config::Store::Load(folder.path);
  if (!loaded) {
    state.SkipWithError(loaded.error().message.c_str());
    return;
  }
  tl::config::Store& store = *loaded->store;
  (void)store.Update([](tl::config::File& f) {
    for (int i = 0; i < 4; ++i) {
      tl::config::Phone p;
      p.ID = tl::config::randHex(16);
      p.Name = "Phone";
      f.Phones.push_back(p);
    }
  });
  std::barrier sync(writers + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(writers));
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int64_t t = 1;; ++t) {
        sync.arrive_and_wait();
        if (stop) return;
        if (!store.Update([&](tl::config::File& f) { f.Phones[w % 4].LastTime = t; })) ++failed;
        sync.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    sync.arrive_and_wait();  // the writers start
    sync.arrive_and_wait();  // every writer's change is on disk
  }
  stop = true;
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  if (failed > 0) state.SkipWithError("a save failed");
  state.SetItemsProcessed(state.iterations() * writers);
  state.counters["rounds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveWithWaiting)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// N writers changing and waiting back to back, as phones with keep-alive connections do:
// changes per second against the disk's replaces per second (BM_SaveWithWaiting/1).
void BM_SaveBackToBack(benchmark::State& state) {
  const auto writers = static_cast<int>(state.range(0));
  Folder folder;
  auto loaded = tl::config::Store::Load(folder.path);
  if (!loaded) {
    state.SkipWithError(loaded.error().message.c_str());
    return;
  }
  tl::config::Store& store = *loaded->store;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> changes{0};
  std::vector<std::thread> threads;
  for (auto _ : state) {
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&] {
        while (!stop) {
          (void)store.Update([](tl::config::File& f) { ++f.usage.Total; });
          ++changes;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
    stop = false;
  }
  state.counters["changes/s"] =
      benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveBackToBack)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
