#!/usr/bin/env bash
# Runs the end-to-end and page tests once under AddressSanitizer with leak detection and once
# under ThreadSanitizer; fails when a test fails or a sanitizer reports anything.
#
#   tools/sanitize.sh [asan] [tsan]        (default: both, in that order)
#
# $ASAN_BUILD is the AddressSanitizer build folder (default build-test, the test build of the
# README), $TSAN_BUILD the ThreadSanitizer one (default build-tsan); $SANITIZE_LABELS the
# ctest labels to run (default 'e2e|page'; '.' runs every test), $SANITIZE_TARGETS the targets
# to build (default all). Every report is written to <build>/sanitizer-reports/ and printed.
set -euo pipefail
cd "$(dirname "$0")/.."

labels=${SANITIZE_LABELS:-e2e|page}
jobs=$(nproc 2>/dev/null || sysctl -n hw.ncpu)
# Apple's AddressSanitizer has no leak detection and refuses the flag.
leaks=1
[ "$(uname -s)" = Linux ] || leaks=0
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

run() {
  local kind=$1 build=$2 option=$3
  echo "sanitize: $kind in $build"
  cmake -S . -B "$build" "-D$option=ON"
  # shellcheck disable=SC2086 # the targets are a list
  cmake --build "$build" -j"$jobs" ${SANITIZE_TARGETS:+--target $SANITIZE_TARGETS}
  local reports="$PWD/$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  if [ "$kind" = asan ]; then
    # The program ends with _exit; its own leak check runs just before (see src/main.cpp).
    ASAN_OPTIONS="detect_leaks=$leaks:log_path=$reports/asan" \
      UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/ubsan" \
      ctest --test-dir "$build" -L "$labels" --output-on-failure || status=$?
  else
    # The program ends with _exit and leaves its finished tasks unjoined on purpose.
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:log_path=$reports/tsan" \
      ctest --test-dir "$build" -L "$labels" --output-on-failure || status=$?
  fi
  if compgen -G "$reports/*" >/dev/null; then
    for f in "$reports"/*; do
      echo "sanitize: report $f"
      cat "$f"
    done
    echo "sanitize: $kind: sanitizer reports above" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitize: $kind: tests failed" >&2
    return 1
  fi
  echo "sanitize: $kind: no report"
}

failed=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) run asan "${ASAN_BUILD:-build-test}" TALLOWIN_SANITIZE || failed=1 ;;
    tsan) run tsan "${TSAN_BUILD:-build-tsan}" TALLOWIN_TSAN || failed=1 ;;
    *) echo "usage: tools/sanitize.sh [asan] [tsan]" >&2; exit 2 ;;
  esac
done
exit "$failed"
