#!/usr/bin/env bash
# Installs what is missing, builds kavlo and runs every test: a normal build,
# then again under AddressSanitizer+UBSan and under ThreadSanitizer, then
# cross-built for the box (armhf) under qemu-arm, each against a private
# RabbitMQ broker that this script starts and stops; then builds and checks
# the Debian packages (scripts/package.sh), runs the amd64 package under
# systemd in a virtual machine on Debian's kernel (scripts/box-vm.sh), and
# runs each fuzz target for a short time (scripts/fuzz.sh).
# Usage: scripts/test.sh [plain|asan|tsan|armhf|package|boxvm|fuzz ...]   (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

# Each step's time as it ends, and all of them with the total at the end:
# CI has a time budget. `took LABEL START` (START: an earlier $SECONDS).
times=()
took() {
  times+=("$(printf '%-12s %5d s' "$1" $((SECONDS - $2)))")
  echo "=== $1: $((SECONDS - $2)) s"
}

suites=("$@")
((${#suites[@]})) || suites=(plain asan tsan armhf package boxvm fuzz)

broker_dir=$(mktemp -d /tmp/kavlo-broker.XXXXXX)
cleanup() { "$root/scripts/broker.sh" stop "$broker_dir" || true; }
trap cleanup EXIT
"$root/scripts/broker.sh" start "$broker_dir"
# shellcheck disable=SC1091
source "$broker_dir/broker.env"
took "set-up" 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

for suite in "${suites[@]}"; do
  case "$suite" in
    # The box's build; without debug information, which the package strips.
    plain) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DKAVLO_ASAN=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) flags=(-DKAVLO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug) ;;
    fuzz)
      start=$SECONDS
      "$root/scripts/fuzz.sh"
      took "fuzz" "$start"
      continue
      ;;
    armhf)
      start=$SECONDS
      "$root/scripts/armhf.sh" install
      took "armhf setup" "$start"
      echo "=== armhf: build"
      start=$SECONDS
      "$root/scripts/armhf.sh" build
      took "armhf build" "$start"
      echo "=== armhf: test (under qemu-arm)"
      start=$SECONDS
      "$root/scripts/armhf.sh" test
      took "armhf test" "$start"
      continue
      ;;
    package)
      start=$SECONDS
      "$root/scripts/package.sh"
      took "package" "$start"
      continue
      ;;
    boxvm)
      # The amd64 package under systemd on Debian's kernel in a virtual
      # machine (scripts/box-vm.sh); it takes the package made above.
      start=$SECONDS
      "$root/scripts/box-vm.sh" check
      took "boxvm" "$start"
      continue
      ;;
    *) echo "unknown suite: $suite" >&2; exit 2 ;;
  esac
  echo "=== $suite: build"
  start=$SECONDS
  cmake -S . -B "build-$suite" -G Ninja -DKAVLO_WERROR=ON "${flags[@]}" >/dev/null
  cmake --build "build-$suite"
  took "$suite build" "$start"
  echo "=== $suite: test"
  start=$SECONDS
  ctest --test-dir "build-$suite" --output-on-failure -j2 --timeout 900
  took "$suite test" "$start"
done
printf '%s\n' "${times[@]}"
printf '%-12s %5d s\n' total "$SECONDS"
echo "all tests passed: ${suites[*]}"
