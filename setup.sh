#!/usr/bin/env bash
# Installs what building, running and testing Tallowin needs, and nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")"

debian_packages=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  libqrencode-dev libpng-dev libx11-dev libxtst-dev libxi-dev libdbus-1-dev dbus dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs xvfb x11-xkb-utils zbar-tools chromium zenity xdotool
  clang-16 libgnustep-gui-dev libgnustep-base-dev clang-format-16
)
# macOS provides libcurl itself (the program loads /usr/lib/libcurl.4.dylib); pkgconf is
# CMake's PkgConfig. These serve a development build; packaging/mac/build.sh makes the
# self-contained app from vcpkg's static libraries instead.
brew_packages=(cmake pkgconf boost nlohmann-json openssl@3 qrencode libpng googletest google-benchmark node zbar)

case "$(uname -s)" in
  Darwin)
    command -v brew >/dev/null || { echo "setup: Homebrew is needed (https://brew.sh)" >&2; exit 1; }
    missing=()
    for p in "${brew_packages[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p"); done
    if ((${#missing[@]})); then brew install "${missing[@]}"; fi
    ;;
  Linux)
    missing=()
    for p in "${debian_packages[@]}"; do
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
if [ ! -d tests/e2e/node_modules ]; then (cd tests/e2e && npm ci --no-audit --no-fund); fi
