#!/usr/bin/env bash
# Fails when code that macOS compiles uses what only Linux has, or would not compile or save
# durably there. Runs on Linux (CI runs it before the tests); needs only bash, grep and awk.
#
#   tools/portability-check.sh [FILE...]    (default: every C, C++ and Objective-C++ file)
#
# Checked, outside linux/ folders, the Linux-only files listed below and __linux__ blocks:
# - every entry of tools/linux-only.txt (calls, flags, fields, headers);
# - a C++ keyword after a dot in Objective-C++ (image.template): the compiler reads it as C++;
# - a file that flushes with fsync or fdatasync but never names F_FULLFSYNC, and no file of
#   src/ naming it: on macOS fsync leaves the data in the drive's cache (fsync(2)).
set -euo pipefail
cd "$(dirname "$0")/.."

table=tools/linux-only.txt

source tools/linux-only-files.sh

if (($#)); then
  files=("$@")
else
  mapfile -t files < <(find src tests bench fuzz tools -path tests/e2e/node_modules -prune -o \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
    -o -name '*.mm' -o -name '*.m' \) -print | sort)
fi

checked=()
for f in "${files[@]}"; do
  # The syntax check's own stand-ins for Apple's headers are not code macOS compiles.
  case "$f" in tools/mac-syntax/*) continue ;; esac
  linux_only "$f" || checked+=("$f")
done
((${#checked[@]})) || { echo "portability-check: no files to check" >&2; exit 1; }

awk -v table="$table" '
BEGIN {
  n = 0
  while ((getline line < table) > 0) {
    if (line ~ /^#/ || line ~ /^[ \t]*$/) continue
    split(line, part, "|")
    n++
    pat[n] = part[1]; fix[n] = part[2]
    ident[n] = (pat[n] ~ /^[A-Za-z_][A-Za-z0-9_]*$/)
  }
  kw = "alignas|alignof|and|and_eq|asm|auto|bitand|bitor|bool|catch|char|class|compl|concept|" \
       "const_cast|consteval|constexpr|constinit|decltype|delete|dynamic_cast|explicit|export|" \
       "false|friend|inline|mutable|namespace|new|noexcept|not|not_eq|operator|or|or_eq|" \
       "private|protected|public|register|reinterpret_cast|requires|static_assert|" \
       "static_cast|template|this|thread_local|throw|true|try|typeid|typename|using|virtual|" \
       "wchar_t|xor|xor_eq"
  kwre = "[A-Za-z0-9_)\\]][.](" kw ")([^A-Za-z0-9_]|$)"
  bad = 0
}
function mentions(c, name,   re) {
  re = "(^|[^A-Za-z0-9_])" name "([^A-Za-z0-9_]|$)"
  return c ~ re
}
function negated(c, name) {
  return c ~ ("!(defined)?[ \t]*[(]?[ \t]*" name)
}
# Whether the current line is compiled on Linux only.
function guarded(name,   d, c, e, lin, app) {
  for (d = 1; d <= depth; d++) {
    c = cond[d]; e = inElse[d]
    lin = mentions(c, "__linux__") || mentions(c, "__linux") || mentions(c, "__gnu_linux__")
    app = mentions(c, "__APPLE__") || mentions(c, "__MACH__")
    if (lin && !negated(c, "__linux") && !e) return 1
    if (lin && negated(c, "__linux") && e) return 1
    if (app && !negated(c, "__APPLE__") && !negated(c, "__MACH__") && e) return 1
    if (app && (negated(c, "__APPLE__") || negated(c, "__MACH__")) && !e) return 1
  }
  return 0
}
function report(file, lineno, what) {
  printf "%s:%d: %s\n", file, lineno, what
  bad++
}
FNR == 1 {
  if (NR > 1) endFile()
  lastFile = FILENAME
  depth = 0; inBlock = 0; flushLine = 0; fullSync = 0
  objc = (FILENAME ~ /\.(mm|m)$/)
  inSrc = (FILENAME ~ /^src\//)
}
{
  raw = $0
  # Comments and string literals say nothing about what is compiled.
  code = raw
  if (inBlock) {
    if (index(code, "*/") == 0) next
    code = substr(code, index(code, "*/") + 2); inBlock = 0
  }
  while (match(code, /\/\*/)) {
    rest = substr(code, RSTART + 2)
    if (index(rest, "*/")) code = substr(code, 1, RSTART - 1) " " substr(rest, index(rest, "*/") + 2)
    else { code = substr(code, 1, RSTART - 1); inBlock = 1 }
  }
  sub(/\/\/.*/, "", code)
  text = code
  gsub(/"([^"\\]|\\.)*"/, "\"\"", code)

  if (code ~ /^[ \t]*#[ \t]*(if|ifdef|ifndef)([^A-Za-z0-9_]|$)/) {
    depth++
    c = code; sub(/^[ \t]*#[ \t]*/, "", c)
    if (c ~ /^ifndef/) { sub(/^ifndef[ \t]*/, "", c); c = "!defined(" c ")" }
    else if (c ~ /^ifdef/) { sub(/^ifdef[ \t]*/, "", c); c = "defined(" c ")" }
    else sub(/^if[ \t]*/, "", c)
    cond[depth] = c; inElse[depth] = 0
  } else if (code ~ /^[ \t]*#[ \t]*elif/) {
    c = code; sub(/^[ \t]*#[ \t]*elif[ \t]*/, "", c)
    # A later branch of an __linux__ test is not Linux code.
    if (mentions(cond[depth], "__linux__") && !negated(cond[depth], "__linux")) c = c " !__linux__"
    cond[depth] = c; inElse[depth] = 0
  } else if (code ~ /^[ \t]*#[ \t]*else/) {
    inElse[depth] = 1
  } else if (code ~ /^[ \t]*#[ \t]*endif/) {
    if (depth > 0) depth--
  }
  isDirective = (code ~ /^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|else|endif|define|undef)/)

  for (i = 1; i <= n; i++) {
    if (ident[i]) {
      if (isDirective) continue
      if (!mentions(code, pat[i])) continue
      if (guarded(pat[i])) continue
    } else {
      # Paths and headers are text: look inside literals, but not inside comments.
      if (text !~ pat[i]) continue
      if (guarded("")) continue
    }
    report(FILENAME, FNR, "Linux only: " pat[i] " (use " fix[i] ")")
  }
  if (objc && match(code, kwre)) {
    word = substr(code, RSTART + 2, RLENGTH - 2); sub(/[^A-Za-z_]+$/, "", word)
    report(FILENAME, FNR, "C++ keyword after a dot in Objective-C++: ." word " (use the message form, [x set...])")
  }
  if (mentions(code, "F_FULLFSYNC")) { fullSync = 1; anyFullSync += inSrc }
  if (!isDirective && code ~ /(^|[^A-Za-z0-9_.>])(fsync|fdatasync)[ \t]*\(/ && !guarded("") && !flushLine)
    flushLine = FNR
}
function endFile() {
  if (flushLine && !fullSync)
    report(lastFile, flushLine, "durable save without F_FULLFSYNC on macOS (fsync leaves the data in the drive cache there)")
}
END {
  if (NR > 0) endFile()
  if (!anyFullSync) {
    print "src/: no durable save uses F_FULLFSYNC on macOS (fsync leaves the data in the drive cache there)"
    bad++
  }
  if (bad) { printf "portability-check: %d problem(s)\n", bad; exit 1 }
}
' "${checked[@]}"

echo "portability-check: ${#checked[@]} files, no Linux-only call, header or field outside Linux code"
