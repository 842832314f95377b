#!/usr/bin/env bash
# Type-checks on Linux what the macOS build compiles, so a fault shows before a Mac sees it:
# - the Objective-C++ files as Objective-C++ with ARC (clang -fsyntax-only) against
#   GNUstep's AppKit and Foundation headers and tools/mac-syntax/apple.h, our declarations
#   of the CoreGraphics, ApplicationServices, ServiceManagement, dispatch and dyld calls;
# - every C++ file macOS compiles (mac/ back ends and portable code, tests included) as C++,
#   with __linux__ undefined and each Linux-only name of tools/linux-only.txt poisoned, so
#   using one is an error as it would be on macOS.
#
#   tools/mac-syntax-check.sh [FILE...]      (default: every such file)
#
# Compiles as Xcode 15 does, as far as Linux allows: clang 15 (Apple clang 15 rejects what it
# rejects) against LLVM 16's libc++ (Apple's of Xcode 15, without floating-point from_chars),
# with the real build's warnings as errors (read from CMakeLists.txt).
#
# Needs clang-15, libc++-16-dev and Debian's gnustep-gui and gnustep-base headers
# (libgnustep-gui-dev, libgnustep-base-dev); .ci/run installs them.
set -euo pipefail
cd "$(dirname "$0")/.."

clang=clang++-15
libcxx=/usr/lib/llvm-16/include/c++/v1
command -v "$clang" >/dev/null || { echo "mac-syntax-check: clang 15 is needed (apt-get install clang-15)" >&2; exit 1; }
[ -f "$libcxx/expected" ] || {
  echo "mac-syntax-check: LLVM 16's libc++ is needed (apt-get install libc++-16-dev libc++abi-16-dev)" >&2
  exit 1
}
gnustep=/usr/include/GNUstep
[ -f "$gnustep/AppKit/AppKit.h" ] || {
  echo "mac-syntax-check: GNUstep's headers are needed (apt-get install libgnustep-gui-dev)" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# GNUstep's headers include the Objective-C runtime's; Debian's come with GCC and need two
# changes to be read by clang under ARC: object_getClass reads the isa field of an `id`,
# which clang's `id` does not expose, and Protocol** results lack an ownership.
gccobjc=$(dirname "$(find /usr/lib/gcc -path '*/include/objc/runtime.h' 2>/dev/null | sort -V | tail -n 1)")
[ -f "$gccobjc/runtime.h" ] || { echo "mac-syntax-check: GCC's Objective-C headers are needed (gnustep's dependencies)" >&2; exit 1; }
mkdir -p "$work/objc"
cp "$gccobjc"/*.h "$work/objc/"
sed -i -e 's|return object->class_pointer;|return *(Class *)(__bridge void *)object;|' \
  -e 's/Protocol \*\*/Protocol *__unsafe_unretained */g' "$work/objc/runtime.h"
# GNUstep asks for the blocks runtime of its own Objective-C runtime, which Debian lacks.
cat > "$work/objc/blocks_runtime.h" <<'EOF'
void *_Block_copy(const void *);
void _Block_release(const void *);
#define Block_copy(x) ((__typeof(x))_Block_copy((const void *)(x)))
#define Block_release(x) _Block_release((const void *)(x))
EOF

# The Linux-only names of the table, poisoned: any later use, #ifdef included, is an error.
# Every header the checked files include comes first, so the libraries' own uses (Asio's
# MSG_NOSIGNAL, say) are not caught; Linux code of ours belongs in __linux__ blocks.
preamble() {
  local names=$1 files=$2 h
  echo '#pragma clang system_header'
  for h in sys/types.h sys/stat.h sys/socket.h sys/wait.h sys/time.h sys/uio.h sys/select.h \
           fcntl.h unistd.h signal.h time.h pthread.h sched.h stdlib.h stdio.h string.h errno.h \
           poll.h dirent.h spawn.h dlfcn.h netdb.h netinet/in.h netinet/tcp.h arpa/inet.h \
           net/if.h ifaddrs.h sys/random.h sys/mman.h sys/resource.h sys/file.h; do
    echo "#include <$h>"
  done
  grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<[^>]+>' $files 2>/dev/null |
    sed -E 's/.*<([^>]+)>.*/\1/' | awk '!seen[$0]++' | while read -r h; do
      printf '#if __has_include(<%s>)\n#include <%s>\n#endif\n' "$h" "$h"
    done
  echo "#pragma GCC poison $names"
}
names=$(grep -v '^#' tools/linux-only.txt | cut -d'|' -f1 | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | tr '\n' ' ')

if (($#)); then
  files=("$@")
else
  # Objective-C++ and C++ that the macOS build compiles: everything but the Linux back ends
  # and the Linux-only tests (tools/linux-only-files.sh, as for tools/portability-check.sh).
  mapfile -t files < <(find src tests -path tests/e2e/node_modules -prune -o -type f \
    \( -name '*.mm' -o -name '*.cpp' \) -print | sort)
fi
source tools/linux-only-files.sh

# -fblocks: Apple's compiler has blocks on by default. The warnings: the build's own list
# (tl_warning_flags), which the test build makes errors, and the clang builds' availability
# and lock checks.
warnings=$(sed -n 's/^set(tl_warning_flags \(-W[^)]*\))$/\1/p' CMakeLists.txt | head -n 1)
[ -n "$warnings" ] || { echo "mac-syntax-check: no warning list in CMakeLists.txt" >&2; exit 1; }
# shellcheck disable=SC2206
common=(-fsyntax-only -std=c++2b -fblocks $warnings -Wunguarded-availability-new -Wthread-safety -Wthread-safety-beta
  -Werror -ferror-limit=20 -stdlib=libc++ -isystem "$libcxx"
  # libc++ picks its thread and locale code by platform: with __linux__ gone, say POSIX.
  -D_LIBCPP_HAS_THREAD_API_PTHREAD
  -U__linux__ -U__linux -Ulinux -U__gnu_linux__
  -Isrc -Itests -Itests/support -Itools/mac-syntax/include
  -DTL_RECEIVER='""')
# The build settings CMake hands to the code as text definitions; their values do not matter.
while read -r name; do common+=(-D"$name"='""'); done < <(
  grep -rhoE 'TALLOWIN_[A-Z_]+="' CMakeLists.txt src --include=CMakeLists.txt | tr -d '="' | sort -u)
objc=(-x objective-c++ -fobjc-arc -fobjc-runtime=gnustep-2.0 -fobjc-exceptions
  -I"$work" -I"$gnustep" -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1
  -D_NATIVE_OBJC_EXCEPTIONS -include tools/mac-syntax/apple.h)
cxx=(-x c++ -include tools/mac-syntax/apple.h)

list=()
for f in "${files[@]}"; do linux_only "$f" || list+=("$f"); done
((${#list[@]})) || { echo "mac-syntax-check: no files to check" >&2; exit 1; }
# Per file: the headers it and the project's own headers include, then the poison.
headers=$(find src tests -path tests/e2e/node_modules -prune -o -name '*.h' -type f -print | grep -v '/linux/' || true)

# Four at a time; each failure prints the compiler's messages.
fail=0
check_one() {
  local f=$1 out rc=0
  case "$f" in
    *.mm) out=$("$clang" "${common[@]}" "${objc[@]}" "$f" 2>&1) || rc=$? ;;
    *)
      local pre="$work/poison.$2.h"
      preamble "$names" "$f $headers" > "$pre"
      out=$("$clang" "${common[@]}" "${cxx[@]}" -include "$pre" "$f" 2>&1) || rc=$? ;;
  esac
  if [ $rc -ne 0 ]; then
    printf '%s\n' "--- $f" "$out"
    return 1
  fi
}
pids=()
results=()
i=0
for f in "${list[@]}"; do
  check_one "$f" "$i" > "$work/out.$i" 2>&1 &
  pids+=($!)
  i=$((i + 1))
  if ((${#pids[@]} >= 4)); then
    wait "${pids[0]}" || fail=$((fail + 1))
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || fail=$((fail + 1)); done
cat "$work"/out.* 2>/dev/null || true

if ((fail)); then
  echo "mac-syntax-check: $fail of ${#list[@]} files fail (compiler: $clang)"
  exit 1
fi
echo "mac-syntax-check: ${#list[@]} files type-check as macOS compiles them (compiler: $clang)"
