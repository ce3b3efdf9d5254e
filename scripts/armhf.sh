#!/usr/bin/env bash
# Cross-builds kavlo for the box (Debian armhf, ARMv7) in build-armhf and runs
# its tests there under qemu-arm (CTest's cross-compiling emulator).
#
#   scripts/armhf.sh install        the cross toolchain, qemu and the :armhf
#                                   libraries (idempotent)
#   scripts/armhf.sh build          configure and build build-armhf
#   scripts/armhf.sh test [REGEX]   run the tests whose names match REGEX
#                                   (default: all) under qemu-arm
#   scripts/armhf.sh                all three, every test
#
# Broker tests need the private brokers: when KAVLO_TEST_AMQP_URL is not set,
# `test` starts two (scripts/broker.sh start-pool) for the run.
#
# Two -dev packages cannot be installed for amd64 and armhf at once (no
# Multi-Arch): libyaml-cpp-dev and libumockdev-dev. Their headers are the same
# on both, so the native -dev packages stay, the armhf build takes the armhf
# run-time libraries (Multi-Arch: same) and CMake finds them by name
# (cmake/fallbacks.cmake). umockdev's preload library comes only in the
# package `umockdev`, which cannot be installed twice either: its armhf
# library is unpacked from that package into /usr/local/lib/arm-linux-gnueabihf,
# a directory the armhf loader searches and the amd64 loader does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_dir=$root/build-armhf
preload_dir=/usr/local/lib/arm-linux-gnueabihf
preload_lib=libumockdev-preload.so.0

packages=(
  crossbuild-essential-armhf qemu-user file
  pkgconf:armhf
  libusb-1.0-0-dev:armhf libudev-dev:armhf librabbitmq-dev:armhf libcurl4-openssl-dev:armhf libssl-dev:armhf
  libcpp-httplib-dev:armhf libkainjow-mustache-dev:armhf libfmt-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libyaml-cpp0.7:armhf
  libumockdev0:armhf libglib2.0-dev:armhf
)

# Tests that cannot run under qemu-user, which runs one program and cannot
# follow an exec of another armhf program without a binfmt handler (none is
# assumed, and a container has none), or refuses what they need; they run in
# the three native builds:
# - death tests in the "threadsafe" style: Google Test re-executes the test
#   program itself;
# - the USB emulation's child-process cases: the child is the machine's own
#   (amd64) lsusb, whose umockdev preload cannot talk to the armhf testbed
#   (umockdev's ioctl socket carries native-sized words);
# - the demo's walk-through: a script runs the emulated devices' program,
#   which runs the daemon, both armhf programs started directly.
cannot_run_under_qemu='DeathTest\.|^UsbEmulationTest\.ChildProcessSeesTheDevicesAndTalksToThem$|^UsbEmulationTest\.AnUnopenableNodeFailsTheOpenHereAndInAChild$|^tools_demo$'

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    as_root apt-get update -qq
  fi
  # With the native packages in one go: every :armhf library must have the
  # version of its amd64 twin, and the headers the armhf build borrows come
  # from the native ones.
  "$root/scripts/install-deps.sh" "${packages[@]}"
  install_preload
}

# The armhf umockdev preload library, from the package of the same version as
# the installed amd64 one, unpacked when missing or of another version.
install_preload() {
  local version stamp=$preload_dir/.umockdev-version
  version=$(dpkg-query -W -f='${Version}' umockdev)
  if [ -f "$preload_dir/$preload_lib" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$version" ]; then
    return
  fi
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq "umockdev:armhf=$version")
  dpkg-deb -x "$tmp"/umockdev_*_armhf.deb "$tmp/root"
  as_root mkdir -p "$preload_dir"
  as_root cp -P "$tmp"/root/usr/lib/arm-linux-gnueabihf/libumockdev-preload.so* "$preload_dir/"
  echo "$version" | as_root tee "$stamp" >/dev/null
  as_root ldconfig
  rm -rf "$tmp"
  echo "unpacked the armhf $preload_lib $version into $preload_dir"
}

build() {
  # Without debug information, as the plain build of scripts/test.sh.
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKAVLO_UNITY_TESTS=ON -DKAVLO_WERROR=ON >/dev/null
  cmake --build "$build_dir"
}

run_tests() {
  local regex=${1:-}
  local broker_dir=""
  if [ -z "${KAVLO_TEST_AMQP_URL:-}" ]; then
    broker_dir=$(mktemp -d /tmp/kavlo-broker.XXXXXX)
    # shellcheck disable=SC2064
    trap "'$root/scripts/broker.sh' stop '$broker_dir' || true" EXIT
    "$root/scripts/broker.sh" start-pool "$broker_dir" 2
    # shellcheck disable=SC1091
    source "$broker_dir/broker.env"
  fi
  # As scripts/test.sh runs the other suites.
  local args=(--test-dir "$build_dir" --output-on-failure -j3 --timeout 900
    -E "$cannot_run_under_qemu")
  [ -z "${KAVLO_TEST_BROKERS:-}" ] || args+=(--resource-spec-file "$KAVLO_TEST_BROKERS/brokers.json")
  [ -z "$regex" ] || args+=(-R "$regex")
  ctest "${args[@]}"
}

case "${1:-all}" in
  install) install ;;
  build) build ;;
  test) run_tests "${2:-}" ;;
  all) install && build && run_tests ;;
  *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
