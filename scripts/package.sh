#!/usr/bin/env bash
# Builds the Debian packages of kavlo into dist/ and checks them
# (scripts/check-package.sh).
#
#   scripts/package.sh [amd64|armhf ...]      default: both
#
# Each package holds the daemon of the build directory the tests use for its
# architecture, configured as scripts/test.sh configures it (build-plain for
# amd64, build-armhf for armhf, cross-built), so the packaged binary is the
# tested one, stripped. The armhf toolchain is installed when missing
# (scripts/armhf.sh install).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

arches=("$@")
((${#arches[@]})) || arches=(amd64 armhf)

version=$(sed -n 's/^project(kavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package.sh: no version in CMakeLists.txt" >&2; exit 1; }

# Beyond the build: dpkg-shlibdeps (the Depends of the libraries), file and
# systemd-analyze (the checks).
"$root/scripts/install-deps.sh" dpkg-dev file systemd
mkdir -p dist
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64)
      build=build-plain
      flags=()
      ;;
    armhf)
      "$root/scripts/armhf.sh" install
      build=build-armhf
      flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake)
      ;;
    *) echo "package.sh: unknown architecture: $arch" >&2; exit 2 ;;
  esac
  echo "=== package $arch ($build)"
  cmake -S . -B "$build" -G Ninja --no-warn-unused-cli -DKAVLO_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "$build" --target kavlo
  out=$(mktemp -d)
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
  deb=kavlo_${version}_${arch}.deb
  [ -f "$out/$deb" ] || { echo "package.sh: cpack made no $deb in $out" >&2; exit 1; }
  mv "$out/$deb" "dist/$deb"
  rm -rf "$out"
  "$root/scripts/check-package.sh" "dist/$deb" "$arch"
  echo "=== dist/$deb: $(stat -c %s "dist/$deb") bytes"
done
