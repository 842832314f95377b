#!/usr/bin/env bash
# tools/format.sh on files of its own: --check lists what differs and fails without touching
# it; a formatting pass changes layout only (includes keep their order, comments their
# lines, short branches their line) and leaves nothing for --check; without clang-format 16
# it refuses plainly. Skipped (status 77) where clang-format 16 is missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
format="$root/tools/format.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

command -v clang-format-16 >/dev/null ||
  clang-format --version 2>/dev/null | grep -q 'version 16\.' ||
  { echo "skipped: no clang-format 16"; exit 77; }

# Laid out as .clang-format wants it.
cat >"$work/good.cpp" <<'EOF'
#include <string>
#include <map>

#include "b/z.h"
#include "a/y.h"

namespace demo {

// A table wider than the column limit, which reflowing would break:
// | key | meaning                                                                                   |
// | --- | ----------------------------------------------------------------------------------------- |
// | 1   | ten                                                                                       |
int Pick(int c) {
  switch (c) {
    case 1: return 10;
    case 2: return 20;
  }
  if (c < 0) return -1;
  else return 0;
}

}  // namespace demo
EOF
# The same code laid out badly, includes and comment table as above.
sed -e 's/^int Pick(int c) {$/int   Pick( int c ){/' -e 's/    case 1: return 10;/case 1:return 10;/' \
  "$work/good.cpp" >"$work/bad.cpp"
printf 'int f(){return 1;}\n' >"$work/small.cc"
cmp -s "$work/good.cpp" "$work/bad.cpp" && bad "the planted file is not different"
cp "$work/bad.cpp" "$work/bad.orig"

out=$("$format" --check "$work/good.cpp" 2>&1) || bad "--check failed on a formatted file: $out"
[ -z "$out" ] || bad "--check printed for a formatted file: $out"

rc=0
out=$("$format" --check "$work/good.cpp" "$work/bad.cpp" "$work/small.cc" 2>&1) || rc=$?
[ $rc -eq 1 ] || bad "--check on differing files ended with $rc, not 1"
grep -qx "$work/bad.cpp" <<<"$out" || bad "--check did not list bad.cpp: $out"
grep -qx "$work/small.cc" <<<"$out" || bad "--check did not list small.cc: $out"
grep -q "good.cpp" <<<"$out" && bad "--check listed the formatted file: $out"
grep -q "2 of 3 files differ" <<<"$out" || bad "--check did not count: $out"
cmp -s "$work/bad.cpp" "$work/bad.orig" || bad "--check changed the file"

chmod 640 "$work/bad.cpp"
out=$("$format" "$work/bad.cpp" "$work/small.cc" 2>&1) || bad "formatting failed: $out"
cmp -s "$work/bad.cpp" "$work/good.cpp" || {
  bad "formatting gave other than the laid-out file (includes, comments or branches moved):"
  diff "$work/good.cpp" "$work/bad.cpp"
}
[ "$(stat -c %a "$work/bad.cpp")" = 640 ] || bad "formatting changed the file's mode"
out=$("$format" --check "$work/bad.cpp" "$work/small.cc" 2>&1) || bad "--check after formatting: $out"

# A link is not followed: the file it names could be anyone's.
ln -s "$work/bad.orig" "$work/link.cpp"
rc=0
out=$("$format" "$work/link.cpp" 2>&1) || rc=$?
[ $rc -eq 2 ] && grep -q "not a file" <<<"$out" || bad "a link was not refused ($rc): $out"
grep -q "Pick( int c )" "$work/bad.orig" || bad "the link's target was changed"

# A file named like an option is a file all the same.
cp "$work/bad.orig" "$work/-i.cpp"
out=$(cd "$work" && "$format" -- -i.cpp 2>&1) || bad "formatting -i.cpp failed: $out"
cmp -s "$work/-i.cpp" "$work/good.cpp" || bad "-i.cpp was not laid out"

# Another clang-format version lays the same style out differently: refused, not used.
mkdir "$work/bin"
printf '#!/bin/sh\necho "Debian clang-format version 14.0.6"\n' >"$work/bin/clang-format"
chmod +x "$work/bin/clang-format"
for t in bash cat cmp dirname find grep mktemp rm sort; do ln -s "$(command -v $t)" "$work/bin/$t"; done
rc=0
out=$(PATH="$work/bin" "$format" --check "$work/good.cpp" 2>&1) || rc=$?
[ $rc -eq 2 ] && grep -q "clang-format 16 is needed" <<<"$out" ||
  bad "a clang-format 14 alone was not refused ($rc): $out"

rc=0
out=$("$format" --fix 2>&1) || rc=$?
[ $rc -eq 2 ] && grep -q usage <<<"$out" || bad "an unknown option was not refused ($rc): $out"

((fail)) || echo "ok: format.sh checks, lays out and refuses"
exit $fail
