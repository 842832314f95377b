#!/usr/bin/env bash
# Installs what building and running Tallowin needs, and nothing when all is there.
#   ./setup.sh          the compiler, the libraries, Node (for tools/phone.mjs) and zenity
#   ./setup.sh --test   adds what the tests and checks use: GoogleTest, Google Benchmark,
#                       Xvfb, Chromium, zbar, xdotool, clang 16 with GNUstep's headers,
#                       clang-format 16, the applications the typing tests type into
#                       (LibreOffice Calc with its Python bridge, Mousepad) and the tests'
#                       npm packages
set -euo pipefail
cd "$(dirname "$0")"

testing=0
for arg in "$@"; do
  case "$arg" in
    --test) testing=1 ;;
    *)
      echo "usage: ./setup.sh [--test]" >&2
      exit 2
      ;;
  esac
done

debian_packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev libx11-dev libxtst-dev libxi-dev libdbus-1-dev
  nodejs zenity
)
debian_test_packages=(
  dbus dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb x11-xkb-utils zbar-tools chromium xdotool
  clang-16 libgnustep-gui-dev libgnustep-base-dev clang-format-16
  libreoffice-calc python3-uno mousepad
  clang-15 libc++-16-dev libc++abi-16-dev googletest
)
# macOS provides libcurl itself (the program loads /usr/lib/libcurl.4.dylib); pkgconf is
# CMake's PkgConfig. These serve a development build; packaging/mac/build.sh makes the
# self-contained app from vcpkg's static libraries instead.
brew_packages=(cmake pkgconf boost nlohmann-json openssl@3 qrencode libpng node)
brew_test_packages=(googletest google-benchmark zbar)

case "$(uname -s)" in
  Darwin)
    command -v brew >/dev/null || { echo "setup: Homebrew is needed (https://brew.sh)" >&2; exit 1; }
    wanted=("${brew_packages[@]}")
    ((testing)) && wanted+=("${brew_test_packages[@]}")
    missing=()
    for p in "${wanted[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
    if ((${#missing[@]})); then brew install "${missing[@]}"; fi
    ;;
  Linux)
    wanted=("${debian_packages[@]}")
    ((testing)) && wanted+=("${debian_test_packages[@]}")
    missing=()
    for p in "${wanted[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if ((${#missing[@]})); then
      sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      echo "setup: installing ${missing[*]}"
      $sudo apt-get update
      DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
    ;;
  *)
    echo "setup: unsupported system $(uname -s)" >&2
    exit 1
    ;;
esac

# The page tests drive the system's Chromium through npm packages; no browser is downloaded.
if ((testing)) && [ ! -d tests/e2e/node_modules ]; then (cd tests/e2e && npm ci --no-audit --no-fund); fi
