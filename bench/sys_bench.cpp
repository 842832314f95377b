// Typing speed: the portable algorithm against its own schedule, and the X11 stand-in's
// cost per character on a private Xvfb server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "sys/layout_fixtures.h"
#include "sys/native.h"
#include "sys/typer.h"
#include "sys/xvfb.h"

namespace {

using namespace std::chrono;
using tl::sys::TypeClock;

// Posts nothing and sleeps as the real keyboard does, so only the schedule costs time. With
// a layout, characters go by its keys.
class NoOpKeyboard final : public tl::sys::Keyboard {
 public:
  std::shared_ptr<const tl::sys::KeyMap> layout;
  bool Trusted() override { return true; }
  std::shared_ptr<const tl::sys::KeyMap> Layout() override { return layout; }
  bool PostKey(tl::sys::Key) override { return true; }
  bool PostLayoutKey(tl::sys::KeyStroke) override { return true; }
  bool PostUnicode(std::u16string_view) override { return true; }
  void Pause(milliseconds, TypeClock::time_point until) override {
    std::this_thread::sleep_until(until);
  }
};

// 8192 characters at delay 0: 1024 pauses of 2 ms, 2048 ms scheduled. The counter "ratio"
// is the time taken over the time scheduled.
void BM_TypeScheduleDelay0(benchmark::State& state) {
  tl::format::Steps plan = {{tl::format::StepKind::kText, std::string(8192, 'x')}};
  NoOpKeyboard kb;
  double ratio = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    benchmark::DoNotOptimize(tl::sys::TypeWith(kb, plan, 0, nullptr));
    ratio = duration<double>(steady_clock::now() - start).count() / 2.048;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_TypeScheduleDelay0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through a layout's keys, half of them with Shift.
void BM_TypeScheduleDelay0Keys(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 4096; ++i) text += "xX";
  tl::format::Steps plan = {{tl::format::StepKind::kText, text}};
  NoOpKeyboard kb;
  kb.layout = std::make_shared<tl::sys::KeyMap>(tl::sys::fixtures::German());
  double ratio = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    benchmark::DoNotOptimize(tl::sys::TypeWith(kb, plan, 0, nullptr));
    ratio = duration<double>(steady_clock::now() - start).count() / 2.048;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_TypeScheduleDelay0Keys)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building a layout's map from a table, as after each layout change.
void BM_KeyMapBuild(benchmark::State& state) {
  std::vector<tl::sys::LayoutKey> table = tl::sys::fixtures::French();
  for (auto _ : state) benchmark::DoNotOptimize(tl::sys::KeyMap(table));
}
BENCHMARK(BM_KeyMapBuild)->Unit(benchmark::kMicrosecond);

// 8192 characters at delay 1: 8192 pauses of 1 ms, 8192 ms scheduled.
void BM_TypeScheduleDelay1(benchmark::State& state) {
  tl::format::Steps plan = {{tl::format::StepKind::kText, std::string(8192, 'x')}};
  NoOpKeyboard kb;
  double ratio = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    benchmark::DoNotOptimize(tl::sys::TypeWith(kb, plan, 1, nullptr));
    ratio = duration<double>(steady_clock::now() - start).count() / 8.192;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_TypeScheduleDelay1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One Xvfb for the X11 benchmarks; the keys go to its root window.
tl::testing::Xvfb* server() {
  // Destroyed at exit, which ends the server.
  static std::unique_ptr<tl::testing::Xvfb> x = [] {
    if (!tl::testing::Xvfb::Installed()) return std::unique_ptr<tl::testing::Xvfb>();
    auto s = std::make_unique<tl::testing::Xvfb>();
    // Before any benchmark starts a thread.
    ::setenv("DISPLAY", s->Display().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    return s;
  }();
  return x.get();
}

// One character the layout has, posted with tl_post_unicode (no pauses): time per character.
void BM_X11PostLayoutCharacter(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  const uint16_t a = 'a';
  for (auto _ : state) {
    if (tl_post_unicode(&a, 1) != 1) return state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11PostLayoutCharacter)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Characters the layout lacks, a few that repeat: their lent key codes are reused.
void BM_X11PostLentCharacterReused(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  const uint16_t chars[] = {0x20AC, 0x65E5, 0x672C, 0x00DF};
  size_t i = 0;
  for (auto _ : state) {
    if (tl_post_unicode(&chars[i++ % 4], 1) != 1) return state.SkipWithError("post failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11PostLentCharacterReused)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new character the layout lacks each time: every one needs its key code remapped.
void BM_X11PostLentCharacterNew(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  uint16_t c = 0x4E00;
  for (auto _ : state) {
    if (tl_post_unicode(&c, 1) != 1) return state.SkipWithError("post failed");
    ++c;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11PostLentCharacterNew)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 1024-character ASCII plan through the real typer at delay 0, pauses included: as the
// layout's keys (the setting on), and as the Unicode event's stand-in (off).
void BM_X11TypePlanDelay0(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  bool asKeys = state.range(0) != 0;
  tl::sys::PlatformTyper typer([asKeys] { return asKeys; });
  tl::format::Steps plan = {{tl::format::StepKind::kText, std::string(1024, 'k')}};
  for (auto _ : state) {
    if (!typer.Type(plan, 0)) return state.SkipWithError("type failed");
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_X11TypePlanDelay0)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Mixed case and symbols, so half the keys carry Shift, at delay 0.
void BM_X11TypeMixedDelay0(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  tl::sys::PlatformTyper typer;
  std::string text;
  while (text.size() < 1024) text += "Ab1!Cd2@";
  tl::format::Steps plan = {{tl::format::StepKind::kText, text}};
  for (auto _ : state) {
    if (!typer.Type(plan, 0)) return state.SkipWithError("type failed");
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_X11TypeMixedDelay0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Printable ASCII with no key twice in a row, 1024 characters.
std::string noRepeats() {
  std::string t;
  while (t.size() < 1024) t += "The quick brown fox jumps over a lazy dog 0123456789 ";
  t.resize(1024);
  return t;
}

// Text without a key twice in a row, and the same with every character doubled (each second
// press held back by the server for a moment), at delay 0.
void BM_X11TypeNoRepeatsDelay0(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  tl::sys::PlatformTyper typer;
  tl::format::Steps plan = {{tl::format::StepKind::kText, noRepeats()}};
  for (auto _ : state) {
    if (!typer.Type(plan, 0)) return state.SkipWithError("type failed");
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_X11TypeNoRepeatsDelay0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_X11TypeDoubledDelay0(benchmark::State& state) {
  if (server() == nullptr || server()->Display().empty()) return state.SkipWithError("no Xvfb");
  tl::sys::PlatformTyper typer;
  std::string text;
  for (char c : noRepeats().substr(0, 512)) text += std::string(2, c);
  tl::format::Steps plan = {{tl::format::StepKind::kText, text}};
  for (auto _ : state) {
    if (!typer.Type(plan, 0)) return state.SkipWithError("type failed");
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_X11TypeDoubledDelay0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
