#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each on a fresh copy of its seed
# corpus; fails when any target crashes, hangs, leaks or trips a sanitizer.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 30, or $FUZZ_SECONDS); TARGETs are names under fuzz/corpus
# (default all). $FUZZ_BUILD is the build folder (default build-fuzz), $FUZZ_JOBS how many
# targets run at once (default: the number of cores). Crash inputs are kept in
# <build>/fuzz-artifacts/<target>/ and logs in <build>/fuzz-logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-30}}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || sysctl -n hw.ncpu)}

# libstdc++ 12's <expected> needs clang 16 or newer (see fuzz/CMakeLists.txt).
find_clang() {
  local cxx major
  for cxx in ${CXX:-} clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    command -v "$cxx" >/dev/null 2>&1 || continue
    major=$("$cxx" -dumpversion 2>/dev/null | cut -d. -f1)
    [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge 16 ] || continue
    # The compiler is no use without its libFuzzer runtime.
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      "$cxx" -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1 || continue
    echo "$cxx"
    return 0
  done
  return 1
}

if ! cxx=$(find_clang); then
  if [ "$(uname -s)" = Linux ] && command -v apt-get >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "fuzz: installing clang-16 and its libFuzzer runtime"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends \
      clang-16 libclang-rt-16-dev
  fi
  cxx=$(find_clang) || { echo "fuzz: needs clang 16 or newer with libFuzzer" >&2; exit 1; }
fi
cc=${cxx/clang++/clang}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_FLAGS="-U__cpp_concepts -D__cpp_concepts=202002L" \
  -DTALLOWIN_BUILD_FUZZ=ON -DTALLOWIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz -j"$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

# The runtime does not find a symbolizer of another LLVM version by itself: name it, so
# reports show file and line.
for sym in "llvm-symbolizer-${cxx##*-}" llvm-symbolizer; do
  if command -v "$sym" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(readlink -f "$(command -v "$sym")")}
    break
  fi
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local t=$1 work="$build/fuzz-corpus/$1" art="$build/fuzz-artifacts/$1/"
  local log="$build/fuzz-logs/$1.log" rc=0
  rm -rf "$work" "$art"
  mkdir -p "$work" "$art" "$build/fuzz-logs"
  cp -R "fuzz/corpus/$t/." "$work/"
  # -timeout: one input running 10 s counts as a hang; the outer limit catches a stuck run.
  timeout $((seconds + 120)) "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=16384 -dict=fuzz/json.dict -print_final_stats=1 \
    -artifact_prefix="$art" "$work" >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && grep -qE "runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer" "$log"; then
    rc=99
  fi
  [ -z "$(ls -A "$art")" ] || [ "$rc" -ne 0 ] || rc=98
  echo "$rc" >"$build/fuzz-logs/$t.rc"
}

for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t" >&2; exit 1; }
done
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at once"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=0
printf '%-16s %12s %8s %8s %8s %10s  %s\n' target executions exec/s cov ft corpus result
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  rc=$(cat "$build/fuzz-logs/$t.rc")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$line")
  if [ "$rc" -eq 0 ]; then result=ok; else result="FAILED (see $log)"; failed=1; fi
  printf '%-16s %12s %8s %8s %8s %10s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" \
    "${ft:-?}" "${corp:-?}" "$result"
done
exit "$failed"
