#!/usr/bin/env bash
# The Debian package as a user gets it: CPack makes it from the build folder, dpkg installs
# it into a scratch root (dpkg --root as root, else dpkg-deb -x: nothing of this machine's
# own is touched), and the installed program starts from there, says its version, serves its
# page and quits.
#
#   package_test.sh <build folder> <version>
set -euo pipefail
build="$1"
version="$2"
tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb="$(ls "$tmp"/out/tallowin_*.deb)"
echo "package: $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
dpkg-deb --field "$deb" Version | grep -qx "$version" || fail "package version is not $version"

root="$tmp/root"
if [ "$(id -u)" -eq 0 ]; then
  # dpkg's own install, into a scratch root with a database of its own (--root), so nothing
  # of this machine's is touched; its libraries are this machine's, so their checks are off.
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root -i "$deb" >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }
  dpkg --root="$root" -s tallowin | grep -qx "Status: install ok installed" || fail "dpkg does not list it"
  echo "dpkg --root: $(dpkg --root="$root" -s tallowin | grep -E '^(Status|Version):' | tr '\n' ' ')"
else
  dpkg-deb -x "$deb" "$root"
fi
(cd "$root" && find usr -type f | sort)
for f in usr/bin/tallowin usr/share/applications/tallowin.desktop \
  usr/share/icons/hicolor/64x64/apps/tallowin.png; do
  [ -f "$root/$f" ] || fail "$f is not in the package"
done
[ -x "$root/usr/bin/tallowin" ] || fail "usr/bin/tallowin is not executable"
grep -qx "Exec=tallowin" "$root/usr/share/applications/tallowin.desktop" || fail "launcher Exec"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/tallowin.desktop"
fi

out="$("$root/usr/bin/tallowin" --version)"
echo "installed program: $out"
[[ "$out" == "Tallowin for "*" $version" ]] || fail "--version said: $out"

# A short start of the installed program with a data folder of its own.
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$HOME"
data="$tmp/data"
"$root/usr/bin/tallowin" --data "$data" --background --no-tray >"$tmp/run.log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  if [ -s "$data/instance.json" ]; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/run.log" >&2; fail "the installed program ended"; }
  sleep 0.1
done
[ -s "$data/instance.json" ] || fail "no instance.json from the installed program"
grep -q '127.0.0.1:8791' "$data/instance.json" || fail "instance.json: $(cat "$data/instance.json")"
echo "installed program started: page on 127.0.0.1:8791"
# "Open at login" is on at a first start: the login item starts the installed program.
autostart="$XDG_CONFIG_HOME/autostart/tallowin.desktop"
for _ in $(seq 1 100); do [ -s "$autostart" ] && break; sleep 0.1; done
grep -qxF -e "Exec=$root/usr/bin/tallowin --background" -e "Exec=\"$root/usr/bin/tallowin\" --background" "$autostart" ||
  fail "login item: $(cat "$autostart" 2>/dev/null || echo none)"
echo "login item: $(grep Exec= "$autostart")"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { cat "$tmp/run.log" >&2; fail "quit with status $status"; }
echo "installed program quit with status 0"
