#!/usr/bin/env bash
# Installs what is missing, builds kavlo and runs every test: a normal build,
# then again under AddressSanitizer+UBSan and under ThreadSanitizer, then
# cross-built for the box (armhf) under qemu-arm, each against a private
# RabbitMQ broker that this script starts and stops; then builds and checks
# the Debian packages (scripts/package.sh) and a signed apt repository of
# them (tests/packaging/apt_repo_test.sh), runs the amd64 package under
# systemd in a virtual machine on Debian's kernel (scripts/box-vm.sh), and
# runs each fuzz target for a short time (scripts/fuzz.sh). The box VM's
# disk image is built, and then its walk run, beside the suites that follow
# the plain one: both mostly wait, on downloads or on the guest.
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
  local status=$?
  # A suite that failed leaves the box VM's job running: box-vm.sh stops its
  # guest on TERM.
  if [ -n "${vm_pid:-}" ]; then
    kill -TERM "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
  fi
  "$root/scripts/broker.sh" stop "$broker_dir" || true
  # The brokers' logs and the box VM's are worth a look after a failure
  # only; a passing run leaves nothing in /tmp.
  if ((status == 0)); then
    rm -rf "$broker_dir" "${vm_dir:-}"
  else
    echo "=== kept: $broker_dir ${vm_dir:-}"
  fi
}
trap cleanup EXIT
# Two brokers: each broker test has one to itself (tests/support/broker.h),
# and two of them run at a time instead of one.
"$root/scripts/broker.sh" start-pool "$broker_dir" 2
# shellcheck disable=SC1091
source "$broker_dir/broker.env"
took "set-up" 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

wants() { [[ " ${suites[*]} " == *" $1 "* ]]; }

# Beside the compiles and the tests of this machine, one job that waits more
# than it computes: the box VM's disk image (mmdebstrap: downloads and dpkg,
# minutes on a fresh machine; it needs the amd64 package, so it starts once
# the plain suite is done), then the walk of the box VM itself (qemu, one
# core). The suites that use apt wait for the image only; the walk's output
# is shown when the run waits for it at the end.
vm_pid=""
vm_dir=$(mktemp -d /tmp/kavlo-vm.XXXXXX)
start_vm() {
  wants boxvm || return 0
  vm_start=$SECONDS
  echo "=== boxvm: the amd64 package (it compiles the daemon), the disk image, then the walk, beside what follows"
  (
    child=""
    trap 'kill -TERM "$child" 2>/dev/null; exit 143' TERM
    status=0
    "$root/scripts/package.sh" amd64 >"$vm_dir/image.log" 2>&1 </dev/null &
    child=$!
    wait "$child" || status=$?
    if ((status == 0)); then
      "$root/scripts/box-vm.sh" image >>"$vm_dir/image.log" 2>&1 </dev/null &
      child=$!
      wait "$child" || status=$?
    fi
    # Its exit status and its own time.
    echo "$status $((SECONDS - vm_start))" >"$vm_dir/image.status"
    # A failed image shows again, in full, when the walk builds what is missing.
    exec "$root/scripts/box-vm.sh" check >"$vm_dir/walk.log" 2>&1 </dev/null
  ) &
  vm_pid=$!
}
wait_vm_image() {
  [ -n "$vm_pid" ] && [ ! -e "$vm_dir/image.done" ] || return 0
  while [ ! -s "$vm_dir/image.status" ] && kill -0 "$vm_pid" 2>/dev/null; do sleep 1; done
  touch "$vm_dir/image.done"
  tail -n 3 "$vm_dir/image.log"
  local status secs
  read -r status secs <"$vm_dir/image.status" || status=""
  vm_image_status=$status
  [ "$status" = 0 ] || echo "=== boxvm: the amd64 package or the image, built beside the compiles, failed"
  [ -z "${secs:-}" ] || took "boxvm image (beside)" $((SECONDS - secs))
}
wait_vm_walk() {
  [ -n "$vm_pid" ] || return 0
  local status=0
  wait "$vm_pid" || status=$?
  vm_pid=""
  cat "$vm_dir/walk.log"
  took "boxvm image and walk (beside)" "$vm_start"
  ((status == 0)) || { echo "=== boxvm: FAILED (exit $status)"; exit "$status"; }
}

for suite in "${suites[@]}"; do
  case "$suite" in
    # The box's build; without debug information, which the package strips.
    # The test programs as unity builds (CMakeLists.txt says why); in the
    # sanitizer builds, whose programs are for the tests alone, the whole tree.
    plain) flags=(-DCMAKE_BUILD_TYPE=Release -DKAVLO_UNITY_TESTS=ON) ;;
    # Debug information of the least kind that still gives a sanitizer's
    # report its functions, files and lines (-g1): a test's source compiles
    # in two thirds of the time it takes with -g, whose variables and types
    # nobody reads in CI.
    asan) flags=(-DKAVLO_ASAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON) ;;
    tsan) flags=(-DKAVLO_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_UNITY_BUILD=ON) ;;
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
      # Each package compiles the daemon: the amd64 one is there already
      # when the box VM's job built and checked it in this run.
      if [ "${vm_image_status:-}" = 0 ]; then
        "$root/scripts/package.sh" armhf
      else
        "$root/scripts/package.sh"
      fi
      took "package" "$start"
      # The signed apt repository of both packages, as boxes' apt sees it.
      start=$SECONDS
      "$root/tests/packaging/apt_repo_test.sh"
      took "apt repo" "$start"
      # The Puppet class: compiled for a table of parameter sets, and
      # applied in noop, without changing this machine.
      start=$SECONDS
      "$root/tests/packaging/puppet_class_test.py"
      took "puppet" "$start"
      continue
      ;;
    boxvm)
      # The amd64 package under systemd on Debian's kernel in a virtual
      # machine (scripts/box-vm.sh). After the plain suite it already runs,
      # beside the others; alone, it builds what it needs here.
      [ -n "$vm_pid" ] || wants plain || start_vm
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
  # Three at a time: two broker tests (mostly waiting on the broker and the
  # daemons they start) and one other.
  ctest --test-dir "build-$suite" --resource-spec-file "$KAVLO_TEST_BROKERS/brokers.json" \
    --output-on-failure -j3 --timeout 900
  took "$suite test" "$start"
  [ "$suite" != plain ] || start_vm
done
wait_vm_image
wait_vm_walk
printf '%s\n' "${times[@]}"
printf '%-12s %5d s\n' total "$SECONDS"
echo "all tests passed: ${suites[*]}"
