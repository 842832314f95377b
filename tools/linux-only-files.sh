# Sourced by tools/portability-check.sh and tools/mac-syntax-check.sh: linux_only FILE is
# true for a file only the Linux build compiles: one in a linux/ folder, one listed here, or
# a test source that tests/sys/CMakeLists.txt names in its Linux branch only.
linux_only_files=(
  src/base/sync_linux.cpp    # one flush back end per platform (src/base/CMakeLists.txt)
  tests/sys/x_receiver.cpp   # the X11 program the typing tests type into
  tests/sys/xvfb.h
)
# The sources of the `if(... "linux")` branch that its `else()` branch does not name too.
mapfile -t -O "${#linux_only_files[@]}" linux_only_files < <(awk '
  /^if\(TALLOWIN_PLATFORM STREQUAL "linux"\)/ { branch = "linux"; next }
  branch != "" && /^else\(\)/ { branch = "other"; next }
  /^endif\(\)/ { branch = "" }
  branch != "" {
    for (i = 1; i <= NF; i++) if ($i ~ /\.cpp\)?$/) { f = $i; sub(/\)$/, "", f); seen[branch, f] = 1; files[f] = 1 }
  }
  END { for (f in files) if (seen["linux", f] && !seen["other", f]) print "tests/sys/" f }
' tests/sys/CMakeLists.txt)

linux_only() {
  local f=$1 x
  case "/$f" in */linux/*) return 0 ;; esac
  for x in "${linux_only_files[@]}"; do [ "$f" = "$x" ] && return 0; done
  return 1
}
