#!/usr/bin/env bash
# Installs what is missing, builds kavlo and runs every test: a normal build,
# then again under AddressSanitizer+UBSan and under ThreadSanitizer, then
# cross-built for the box (armhf) under qemu-arm, each against a private
# RabbitMQ broker that this script starts and stops; then builds and checks
# the Debian packages (scripts/package.sh), runs the amd64 package under
# systemd in a virtual machine on Debian's kernel (scripts/box-vm.sh), and
# runs each fuzz target for a short time (scripts/fuzz.sh). The box VM's
# disk image is built beside the sanitizer suites, and its walk runs beside
# the fuzzing: both mostly wait, on downloads or on the guest.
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
cleanup() {
  # A suite that failed leaves the jobs beside it running: box-vm.sh stops
  # its guest on TERM.
  for pid in ${vm_image_pid:-} ${vm_walk_pid:-}; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/broker.sh" stop "$broker_dir" || true
}
trap cleanup EXIT
"$root/scripts/broker.sh" start "$broker_dir"
# shellcheck disable=SC1091
source "$broker_dir/broker.env"
took "set-up" 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

wants() { [[ " ${suites[*]} " == *" $1 "* ]]; }

# Beside the compiles and the tests of this machine, two jobs that wait more
# than they compute: the box VM's disk image (mmdebstrap: downloads and dpkg,
# minutes on a fresh machine; it needs the amd64 package, so it starts once
# the plain suite is done) and then the walk of the box VM itself (qemu, one
# core), beside the fuzzing. Each one's output is shown when it is waited for.
vm_image_pid=""
vm_image_log=$(mktemp /tmp/kavlo-vm-image.XXXXXX)
vm_walk_pid=""
vm_walk_log=$(mktemp /tmp/kavlo-vm-walk.XXXXXX)
start_vm_image() {
  wants boxvm || return 0
  vm_image_start=$SECONDS
  "$root/scripts/package.sh" amd64
  echo "=== boxvm: the disk image, beside what follows"
  "$root/scripts/box-vm.sh" image >"$vm_image_log" 2>&1 </dev/null &
  vm_image_pid=$!
}
wait_vm_image() {
  [ -n "$vm_image_pid" ] || return 0
  local status=0
  wait "$vm_image_pid" || status=$?
  vm_image_pid=""
  tail -n 3 "$vm_image_log"
  # A failure here shows again, in full, when the walk builds what is missing.
  ((status == 0)) || echo "=== boxvm: the image built beside the compiles failed (exit $status)"
  took "boxvm image (beside)" "$vm_image_start"
}
wait_vm_walk() {
  [ -n "$vm_walk_pid" ] || return 0
  local status=0
  wait "$vm_walk_pid" || status=$?
  vm_walk_pid=""
  cat "$vm_walk_log"
  took "boxvm (beside fuzz)" "$vm_walk_start"
  ((status == 0)) || { echo "=== boxvm: FAILED (exit $status)"; exit "$status"; }
}

for suite in "${suites[@]}"; do
  case "$suite" in
    # The box's build; without debug information, which the package strips.
    plain) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    # Debug information of the least kind that still gives a sanitizer's
    # report its functions, files and lines (-g1): a test's source compiles
    # in two thirds of the time it takes with -g, whose variables and types
    # nobody reads in CI.
    asan) flags=(-DKAVLO_ASAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
    tsan) flags=(-DKAVLO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1) ;;
    fuzz)
      start=$SECONDS
      "$root/scripts/fuzz.sh"
      took "fuzz" "$start"
      continue
      ;;
    armhf)
      wait_vm_image  # its apt and this suite's apt one at a time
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
      wait_vm_image
      start=$SECONDS
      "$root/scripts/package.sh"
      took "package" "$start"
      continue
      ;;
    boxvm)
      # The amd64 package under systemd on Debian's kernel in a virtual
      # machine (scripts/box-vm.sh); it takes the package made above. With
      # the fuzzing still to come it runs beside it.
      wait_vm_image
      vm_walk_start=$SECONDS
      if wants fuzz; then
        echo "=== boxvm: the walk, beside the fuzzing"
        "$root/scripts/box-vm.sh" check >"$vm_walk_log" 2>&1 </dev/null &
        vm_walk_pid=$!
      else
        "$root/scripts/box-vm.sh" check
        took "boxvm" "$vm_walk_start"
      fi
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
  [ "$suite" != plain ] || start_vm_image
done
wait_vm_image
wait_vm_walk
printf '%s\n' "${times[@]}"
printf '%-12s %5d s\n' total "$SECONDS"
echo "all tests passed: ${suites[*]}"
