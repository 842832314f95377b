#!/usr/bin/env bash
# Builds Tallowin.app (and the tests) for one architecture on a Mac, with every library
# linked statically from vcpkg's static triplets for macOS 11, so the app needs nothing
# outside /usr/lib and /System.
#
#   VCPKG_ROOT=~/vcpkg packaging/mac/build.sh arm64|x86_64 [BUILD_DIR] [CMAKE_ARG...]
#
# VCPKG_ROOT is a vcpkg checkout at the commit packaging/mac/vcpkg.json names as its
# builtin-baseline (as the workflow makes it), bootstrapped with ./bootstrap-vcpkg.sh; the
# first build of each architecture builds the libraries.
set -euo pipefail
cd "$(dirname "$0")/../.."

arch=${1:-}
case "$arch" in
  arm64) triplet=arm64-osx-11 ;;
  x86_64) triplet=x64-osx-11 ;;
  *) echo "usage: packaging/mac/build.sh arm64|x86_64 [BUILD_DIR] [CMAKE_ARG...]" >&2; exit 2 ;;
esac
dir=${2:-build-mac-$arch}
shift $(($# >= 2 ? 2 : 1))
[ -n "${VCPKG_ROOT:-}" ] && [ -f "$VCPKG_ROOT/scripts/buildsystems/vcpkg.cmake" ] || {
  echo "build.sh: set VCPKG_ROOT to a bootstrapped vcpkg checkout" >&2
  exit 1
}
command -v pkg-config >/dev/null || { echo "build.sh: pkg-config is needed (./setup.sh installs pkgconf)" >&2; exit 1; }

# -lz: vcpkg's static libpng needs zlib, which its pkg-config entry lists only for static
# links; the system's libz in /usr/lib serves.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$VCPKG_ROOT/scripts/buildsystems/vcpkg.cmake" \
  -DVCPKG_MANIFEST_DIR="$PWD/packaging/mac" \
  -DVCPKG_OVERLAY_TRIPLETS="$PWD/packaging/mac/triplets" \
  -DVCPKG_TARGET_TRIPLET="$triplet" \
  -DVCPKG_INSTALLED_DIR="$PWD/$dir/vcpkg_installed" \
  -DCMAKE_OSX_ARCHITECTURES="$arch" \
  -DCMAKE_EXE_LINKER_FLAGS=-lz \
  "$@"
cmake --build "$dir" -j "$(sysctl -n hw.ncpu)"
