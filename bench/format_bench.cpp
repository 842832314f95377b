#include <benchmark/benchmark.h>

#include <string>

#include "format/plan.h"

namespace {

using namespace tl::format;

// The largest scan Validate lets through: a 4096-byte code and 32 steps whose texts add up
// to 8192 bytes, with some multi-byte characters and control characters to drop.
struct Largest {
  std::string code;
  Steps steps;
  Largest() {
    // Whole characters only, so the limits are met exactly without cutting one in half.
    while (code.size() + 15 <= 4096) code += "40063813339\xC3\xA9\x07 ";  // 15 bytes
    code.append(4096 - code.size(), '7');
    for (int i = 0; i < 16; ++i) {
      std::string v;
      while (v.size() + 6 <= 508) v += "Ab\xE2\x82\xAC\t";  // 6 bytes
      v.append(508 - v.size(), 'z');
      v += "\xF0\x9F\x98\x80";
      steps.push_back({tl::format::StepKind::kText, v});
      steps.push_back({i % 2 ? tl::format::StepKind::kTab : tl::format::StepKind::kEnter, ""});
    }
  }
};

const Largest& largest() {
  static const Largest l;
  return l;
}

void BM_ValidateLargest(benchmark::State& state) {
  const auto& l = largest();
  if (auto valid = Validate(l.code, l.steps); !valid) {
    state.SkipWithError(valid.error().message.c_str());
  }
  if (l.code.size() != kMaxCodeBytes || l.steps.size() != kMaxSteps)
    state.SkipWithError("not the largest");
  for (auto _ : state) benchmark::DoNotOptimize(Validate(l.code, l.steps));
}
BENCHMARK(BM_ValidateLargest);

void BM_PlanLargest(benchmark::State& state) {
  const auto& l = largest();
  for (auto _ : state) benchmark::DoNotOptimize(Plan(l.code, l.steps));
  state.SetBytesProcessed(state.iterations() * (4096 + 8192));
}
BENCHMARK(BM_PlanLargest);

// A scan without steps: the whole 4096-byte code is cleaned and typed.
void BM_PlanLargestCode(benchmark::State& state) {
  const auto& l = largest();
  for (auto _ : state) benchmark::DoNotOptimize(Plan(l.code, {}));
}
BENCHMARK(BM_PlanLargestCode);

void BM_PreviewLargest(benchmark::State& state) {
  const auto& l = largest();
  Steps plan = Plan(l.code, l.steps);
  for (auto _ : state) benchmark::DoNotOptimize(Preview(plan));
}
BENCHMARK(BM_PreviewLargest);

}  // namespace
