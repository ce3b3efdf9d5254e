#!/usr/bin/env bash
# Builds the Debian packages of kavlo into dist/ and checks them
# (scripts/check-package.sh, then lintian).
#
#   scripts/package.sh [amd64|armhf ...]      default: both
#
# Each is built from this tree's Debian source package (debian/) by
# `dpkg-buildpackage -b`: debhelper compiles the daemon alone (Release,
# -DKAVLO_WERROR=ON, no tests) in obj-<GNU triplet>/, armhf cross-compiled
# with the toolchain that scripts/armhf.sh installs (-aarmhf -Pcross). The
# package is dist/kavlo_<version>_<arch>.deb, <version> being the latest of
# debian/changelog (2.5.1-1: CMakeLists.txt's version, Debian revision 1).
# Any lintian error fails the package; the warnings left are explained in
# debian/kavlo.lintian-overrides. The build's log is kept beside the package
# (dist/kavlo_<version>_<arch>.build). The tree is left as it was: the build
# directories are cleaned afterwards, nothing is written outside dist/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fail() { echo "package.sh: $*" >&2; exit 1; }

arches=("$@")
((${#arches[@]})) || arches=(amd64 armhf)
for arch in "${arches[@]}"; do
  case "$arch" in
    amd64 | armhf) ;;
    *) echo "package.sh: unknown architecture: $arch (amd64 or armhf)" >&2; exit 2 ;;
  esac
done

# Beyond the daemon's build: dpkg-buildpackage and debhelper, lintian, file
# and systemd (the checks).
"$root/scripts/install-deps.sh" dpkg-dev debhelper lintian file systemd

# The package's version is debian/changelog's; its upstream part must be
# the project's (CMakeLists.txt), which the daemon is built with.
version=$(dpkg-parsechangelog -S Version) || fail "debian/changelog cannot be read"
cmake_version=$(sed -n 's/^project(kavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$cmake_version" ] || fail "no version in CMakeLists.txt"
upstream=${version#*:}
upstream=${upstream%-*}
[ "$upstream" = "$cmake_version" ] ||
  fail "debian/changelog's version $version is not of kavlo $cmake_version (CMakeLists.txt):" \
    "give debian/changelog an entry for $cmake_version-1"

mkdir -p dist
# One package build at a time in this tree: they share debian/kavlo/.
exec 9>dist/.package.lock
flock -w 1800 9 || fail "another scripts/package.sh still builds in this tree after 30 minutes"

build_arch=$(dpkg --print-architecture)
for arch in "${arches[@]}"; do
  deb=kavlo_${version}_${arch}.deb
  out=$(mktemp -d "$root/dist/.build-$arch.XXXXXX")
  log=$out/build.log
  # nocheck, as profile and as option: the package's build has no tests
  # (debian/rules says why).
  profiles=nocheck
  env=(DEB_BUILD_OPTIONS="nocheck${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" KAVLO_DEB_DESTDIR="$out")
  if [ "$arch" != "$build_arch" ]; then
    [ "$arch" != armhf ] || "$root/scripts/armhf.sh" install
    # The cross build profile: yaml-cpp's headers from the build machine
    # (debian/control says why). The host's compilers by name, as dpkg
    # expects them in a cross build.
    profiles+=,cross
    triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
    env+=(CC="$triplet-gcc" CXX="$triplet-g++")
  fi
  echo "=== package $arch: dpkg-buildpackage (log: $log while it runs)"
  start=$SECONDS
  # -J2: two compile jobs, the machine's two cores. The .deb, .buildinfo and
  # .changes go to $out (debian/rules: KAVLO_DEB_DESTDIR). --post-clean
  # removes debhelper's directories and obj-*/ again.
  if ! env "${env[@]}" dpkg-buildpackage -b -us -uc -J2 --post-clean -a"$arch" -P"$profiles" \
    --buildinfo-option=-u"$out" --buildinfo-file="$out/kavlo_${version}_${arch}.buildinfo" \
    --changes-option=-u"$out" --changes-file="$out/kavlo_${version}_${arch}.changes" \
    >"$log" 2>&1 </dev/null; then
    tail -n 60 "$log" >&2
    fail "dpkg-buildpackage failed for $arch after $((SECONDS - start)) s; its log: $log"
  fi
  echo "=== package $arch: built in $((SECONDS - start)) s"
  [ -f "$out/$deb" ] || fail "dpkg-buildpackage made no $deb in $out"
  # The build stays warning-free: the compiler's warnings are errors
  # already; CMake's and the Debian tools' are caught here.
  if warnings=$(grep -n -i -E 'warning:|CMake Warning' "$log"); then
    fail "the $arch build warns (log: $log):"$'\n'"$warnings"
  fi

  "$root/scripts/check-package.sh" "$out/$deb" "$arch"

  # Every tag down to the pedantic ones is shown; an error fails the package.
  # The overrides in the package (debian/kavlo.lintian-overrides) apply.
  echo "=== package $arch: lintian"
  lintian_status=0
  lintian --display-info --pedantic --fail-on error "$out/kavlo_${version}_${arch}.changes" \
    >"$out/lintian.txt" 2>&1 || lintian_status=$?
  grep -vx 'running with root privileges is not recommended!' "$out/lintian.txt" || true
  ((lintian_status == 0)) || fail "lintian failed on $deb (exit $lintian_status): kept in $out"

  mv "$out/$deb" "dist/$deb"
  mv "$log" "dist/kavlo_${version}_${arch}.build"
  rm -rf "$out"
  echo "=== dist/$deb: $(stat -c %s "dist/$deb") bytes"
done
