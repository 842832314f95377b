#!/usr/bin/env bash
# Lays out the C++ and Objective-C++ code as .clang-format says, with clang-format 16 (other
# versions lay out the same style differently, so the check would depend on the machine).
#
#   tools/format.sh [--] [FILE...]            rewrite the files that differ, naming each
#   tools/format.sh --check [--] [FILE...]    list the files that differ and fail (status 1);
#                                             change nothing
#
# Default files: every C, C++ and Objective-C++ file of src, tests, fuzz, bench and tools
# (not the page tests' npm packages). Status 2: no clang-format 16, or a file it cannot read.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
style="$root/.clang-format"

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
case "${1:-}" in
  --) shift ;;
  -*) echo "usage: tools/format.sh [--check] [--] [FILE...]" >&2; exit 2 ;;
esac

# clang-format-16 as Debian names it, or a clang-format that is version 16.
tool=""
for c in clang-format-16 clang-format; do
  p="$(command -v "$c" || true)"
  [ -n "$p" ] || continue
  if "$p" --version 2>/dev/null | grep -Eq 'clang-format version 16\.'; then
    tool="$p"
    break
  fi
done
if [ -z "$tool" ]; then
  echo "format: clang-format 16 is needed (Debian: apt-get install clang-format-16)" >&2
  exit 2
fi
[ -f "$style" ] || { echo "format: $style is missing" >&2; exit 2; }

if (($#)); then
  files=("$@")
else
  cd "$root"
  mapfile -d '' -t files < <(find src tests fuzz bench tools -path tests/e2e/node_modules -prune \
    -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
    -o -name '*.mm' -o -name '*.m' \) -print0 | sort -z)
fi
((${#files[@]})) || { echo "format: no files" >&2; exit 2; }

tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
differ=0
for f in "${files[@]}"; do
  case "$f" in -*) f="./$f" ;; esac  # a name, never an option of clang-format or cmp
  [ -f "$f" ] && [ ! -L "$f" ] || { echo "format: $f: not a file" >&2; exit 2; }
  "$tool" --style="file:$style" "$f" >"$tmp" || { echo "format: clang-format failed on $f" >&2; exit 2; }
  cmp -s "$tmp" "$f" && continue
  if ((check)); then
    echo "$f"
    differ=$((differ + 1))
  else
    # Through cat, so the file keeps its own mode and owner.
    cat "$tmp" >"$f"
    echo "$f"
  fi
done

if ((differ)); then
  echo "format: $differ of ${#files[@]} files differ from .clang-format; tools/format.sh lays them out" >&2
  exit 1
fi
