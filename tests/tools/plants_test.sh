#!/usr/bin/env bash
# The two checks that stand in for a Mac must fail on the faults they exist for: each is run
# on copies of the real files with one fault planted (a C++ keyword after a dot in
# Objective-C++, a Linux-only socket flag, a durable save without F_FULLFSYNC, and what
# Xcode 15 refuses: floating-point from_chars, a lambda capturing a structured binding), and
# on the files as they are. The syntax check's part is skipped (status 77) without clang 15,
# LLVM 16's libc++ and GNUstep's headers.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

plant() {  # plant FILE FROM TO [FROM TO]: a copy of FILE with FROM replaced, at the same depth
  local out="$work/$1" file=$1 exprs=()
  shift
  while (($# >= 2)); do exprs+=(-e "s/$1/$2/"); shift 2; done
  mkdir -p "$(dirname "$out")"
  sed "${exprs[@]}" "$file" > "$out"
  set -- "$file"
  cmp -s "$1" "$out" && { echo "plant did not change $1" >&2; exit 1; }
  echo "$out"
}
expect() {  # expect WANT(pass|fail) PATTERN COMMAND...
  local want=$1 pattern=$2 out rc=0
  shift 2
  out=$("$@" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL: $* failed on unplanted files:"; echo "$out"; fail=1
  elif [ "$want" = fail ] && { [ $rc -eq 0 ] || ! grep -q -- "$pattern" <<<"$out"; }; then
    echo "FAIL: $* did not report $pattern:"; echo "$out"; fail=1
  else
    echo "ok: $want: $*"
  fi
}

tray=src/sys/mac/tray_mac.mm
# The portable file that opens a datagram socket (the interface lookup), wherever it lives.
sock=$(grep -rl --include='*.cpp' 'SOCK_DGRAM, 0)' src | grep -v '/linux/' | sort | head -n 1)
[ -n "$sock" ] || { echo "no portable file opens a datagram socket to plant in" >&2; exit 1; }
sync=src/base/sync_mac.cpp
keyword=$(plant "$tray" '\[image setTemplate:YES\];' 'image.template = YES;')
cloexec=$(plant "$sock" 'SOCK_DGRAM, 0)' 'SOCK_DGRAM | SOCK_CLOEXEC, 0)')
nofull=$(plant "$sync" 'F_FULLFSYNC' 'F_NOFULLSYNC')
# What Apple clang 15 and Apple's libc++ refuse, in the files that once had it.
scanlog=src/server/scanlog.cpp
local=src/server/local/local.cpp
apptest=tests/app/app_test.cpp
floatchars=$(plant "$scanlog" '^#include <cmath>$' '#include <charconv>\n#include <cmath>' \
  'return !std::isinf(readDouble(std::string(s)));' \
  'double d = 0; return std::from_chars(s.data(), s.data() + s.size(), d).ec == std::errc();')
bindcapture=$(plant "$local" '\[&key, handler = h\]' '[\&key, h, handler = h]')
bindtest=$(plant "$apptest" 'starts_with(want)' 'starts_with(want + check)')

expect pass "" tools/portability-check.sh "$tray" "$sock" "$sync"
expect fail ".template" tools/portability-check.sh "$keyword" "$sync"
expect fail "Linux only: SOCK_CLOEXEC" tools/portability-check.sh "$cloexec" "$sync"
expect fail "durable save without F_FULLFSYNC" tools/portability-check.sh "$nofull"

skipped=0
if command -v clang++-15 >/dev/null && [ -f /usr/lib/llvm-16/include/c++/v1/expected ]; then
  if [ -f /usr/include/GNUstep/AppKit/AppKit.h ]; then
    expect pass "" tools/mac-syntax-check.sh "$tray" "$sock" "$scanlog" "$local" "$apptest"
    expect fail "expected unqualified-id" tools/mac-syntax-check.sh "$keyword"
    expect fail "poisoned identifier" tools/mac-syntax-check.sh "$cloexec"
    expect fail "call to deleted function 'from_chars'" tools/mac-syntax-check.sh "$floatchars"
    expect fail "'h' in capture list does not name a variable" tools/mac-syntax-check.sh "$bindcapture"
    expect fail "reference to local binding 'check'" tools/mac-syntax-check.sh "$bindtest"
  else
    skipped=1
  fi
else
  skipped=1
fi
((fail)) && exit 1
((skipped)) && { echo "syntax check part skipped: no clang 15, LLVM 16 libc++ or GNUstep headers"; exit 77; }
exit 0
