#!/usr/bin/env bash
# The whole system on one machine, with no hardware: installs what is
# missing, builds the daemon, starts a private RabbitMQ broker, the simulated
# back end (tools/kavlo-sim) and the daemon with an emulated receipt printer
# and cash drawer (tools/emulated_devices), then walks through enrolment and
# a request to each queue with tools/kavlo-request.
#
#   scripts/demo.sh [--check] [--build-dir DIR] [--broker-url URL]
#
#   --check           no person needed: the demo enters the activation code
#                     itself, stops everything after the walk-through and
#                     exits 0 only when every step gave the expected answer
#   --build-dir DIR   use the daemon and emulated_devices already built in
#                     DIR (no install, no build); default: install and build
#                     in ./build
#   --broker-url URL  use this running broker instead of starting one
#   --keep            keep the logs and the box's working directory at the
#                     end (they are always kept after a failure)
#
# Without --check it waits, at the activation step, for the code to be
# entered on the simulator's page (or for Enter), and after the walk-through
# leaves everything running until Ctrl-C, which stops all it started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # Debian's, with python3-pika (another python3 may come first in PATH)

check=0
keep=0
build_dir=""
broker_url=""
while (($#)); do
  case "$1" in
    --check) check=1 ;;
    --keep) keep=1 ;;
    --build-dir) build_dir=$(cd "${2:?--build-dir needs a directory}" && pwd); shift ;;
    --broker-url) broker_url=${2:?--broker-url needs a URL}; shift ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Bounds on each wait, generous for a loaded 2-core machine; the steps
# themselves take a second or two with the short intervals below.
start_timeout_s=20      # the simulator's port, the daemon's first receipt
enrol_timeout_s=60      # from approval to every queue served
request_timeout_s=10    # one request's reply
approval_timeout_s=600  # a person entering the code (interactive only)
# The daemon's intervals, short so the demo runs in seconds.
check_interval_ms=500
usb_poll_ms=300
retry_delay_ms=500

if [ -t 1 ]; then
  bold() { printf '\033[1m%s\033[0m\n' "$*"; }
else
  bold() { printf '%s\n' "$*"; }
fi
step() { echo; bold "==> $*"; }
die() { echo "demo.sh: $*" >&2; exit 1; }

# Waits until `cmd...` succeeds, at most `timeout_s` seconds.
wait_until() {
  local timeout_s=$1 deadline
  shift
  deadline=$((SECONDS + timeout_s))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

if [ -z "$build_dir" ]; then
  step "Installing what is missing and building"
  "$root/scripts/install-deps.sh"
  build_dir=$root/build
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" --target kavlo emulated_devices
fi
kavlo_bin=$build_dir/kavlo
devices_bin=$build_dir/tools/emulated_devices
[ -x "$kavlo_bin" ] || die "no daemon at $kavlo_bin"
[ -x "$devices_bin" ] || die "no emulated_devices at $devices_bin"

# The private broker runs as root (see scripts/broker.sh).
broker_sh=("$root/scripts/broker.sh")
[ "$(id -u)" -eq 0 ] || broker_sh=(sudo "$root/scripts/broker.sh")

work=$(mktemp -d /tmp/kavlo-demo.XXXXXX)
broker_dir=""
sim_pid=""
devices_pid=""
failures=0

# Stops what this script started, newest first, each by its own pid.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$devices_pid" ] && kill -0 "$devices_pid" 2>/dev/null; then
    # emulated_devices passes SIGINT on to the daemon (its orderly stop) and
    # ends when the daemon has ended; it kills a daemon that hangs.
    kill -TERM "$devices_pid" 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while kill -0 "$devices_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$devices_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$broker_dir" ]; then "${broker_sh[@]}" stop "$broker_dir" || true; fi
  wait 2>/dev/null || true
  if ((status == 0 && !keep)); then
    rm -rf "$work" || true
  else
    if ((status != 0)) && [ -f "$work/kavlo.log" ]; then
      echo "demo.sh: the daemon's last log lines:" >&2
      tail -n 40 "$work/kavlo.log" >&2
    fi
    echo "demo.sh: logs kept in $work (kavlo.log, devices.log, sim.log; the box in box/)" >&2
  fi
  exit "$status"
}
# Ctrl-C is the normal end once everything runs; before that it cuts the
# demo short.
until_interrupted=0
trap cleanup EXIT
trap 'if ((until_interrupted)); then exit 0; else exit 130; fi' INT
trap 'exit 143' TERM

if [ -z "$broker_url" ]; then
  step "Starting a private RabbitMQ broker"
  broker_dir=$work/broker
  "${broker_sh[@]}" start "$broker_dir"
  # shellcheck disable=SC1091
  source "$broker_dir/broker.env"
  broker_url=$KAVLO_TEST_AMQP_URL
fi

step "Starting the simulated back end"
"$python" "$root/tools/kavlo-sim" serve --broker-url "$broker_url" --port 0 \
  --port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
sim_pid=$!
wait_until "$start_timeout_s" test -s "$work/sim.port" || die "the simulator did not start: $(cat "$work/sim.log")"
sim_url=http://127.0.0.1:$(cat "$work/sim.port")
echo "simulator: $sim_url/ (its page)"

step "Starting the daemon with an emulated receipt printer and cash drawer"
box=$work/box
mkdir -p "$box"
# The daemon's status page on a free loopback port rather than on 8080,
# which may be taken on a developer's machine.
status_port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$box/.env" <<EOF
KAVLO_CORE_API_URL=$sim_url
KAVLO_CHECK_INTERVAL_MS=$check_interval_ms
KAVLO_USB_POLL_MS=$usb_poll_ms
KAVLO_RETRY_DELAY_MS=$retry_delay_ms
KAVLO_STATUS_ADDR=127.0.0.1:$status_port
EOF
cat >"$box/allowed_peripherals.yaml" <<'EOF'
version: "1"
info: {title: Demo shop}
cashdrawers:
  - {vidpid: "1a86:7584", name: Till, supported: yes}
receiptPrinters:
  - {vidpid: "04b8:0202", name: Front printer, supported: yes}
barcodePrinters: []
regularPrinters: []
EOF
echo "working directory: $box (daemon log: $work/kavlo.log)"
(cd "$box" && exec "$devices_bin" --daemon-log "$work/kavlo.log" -- "$kavlo_bin" -v) \
  > >(trap '' INT; exec tee "$work/devices.log") 2>&1 &
devices_pid=$!

daemon_running() { kill -0 "$devices_pid" 2>/dev/null; }
receipt_printed() { grep -q 'Activation Code' "$work/devices.log" 2>/dev/null; }
if ! wait_until "$start_timeout_s" receipt_printed; then
  daemon_running || die "the daemon ended: $(tail -n 20 "$work/kavlo.log")"
  die "no activation receipt within ${start_timeout_s}s: $(tail -n 20 "$work/kavlo.log")"
fi
sleep 0.5  # the rest of the receipt
# The code is the line after "Activation Code", printed large: "[size 30]CODE".
code=$(sed -n '/Activation Code/{n;p;q}' "$work/devices.log" | sed 's/^printer *| //; s/\[[^]]*\]//g')
step "The box printed its activation code: $code"

box_approved() {
  "$python" "$root/tools/kavlo-sim" boxes --sim "$sim_url" | grep -q '"approved": true'
}
if ((check)) || [ ! -t 0 ]; then
  "$python" "$root/tools/kavlo-sim" approve "$code" --sim "$sim_url"
else
  echo "Enter the code $code on $sim_url/ as a shop owner would,"
  echo "or press Enter and the demo enters it for you."
  deadline=$((SECONDS + approval_timeout_s))
  until box_approved; do
    if read -r -t 1 _; then
      "$python" "$root/tools/kavlo-sim" approve "$code" --sim "$sim_url"
      break
    fi
    ((SECONDS < deadline)) || die "nobody entered the code within ${approval_timeout_s}s"
  done
fi

step "Waiting for the box to take its token and serve its queues"
kavlo_id() { sed -n 's/^KAVLO_KAVLO_ID=//p' "$box/kavlo.conf" 2>/dev/null | tr -d '"'; }
id=$(kavlo_id)
[ -n "$id" ] || die "kavlo.conf holds no kavlo id"
box_queue=$id-kavlo
drawer_queue=$id-1a86-7584
printer_queue=$id-04b8-0202
queue_open() { grep -q "Open queue: $1\$" "$work/kavlo.log"; }
all_served() { queue_open "$box_queue" && queue_open "$drawer_queue" && queue_open "$printer_queue"; }
if ! wait_until "$enrol_timeout_s" all_served; then
  daemon_running || die "the daemon ended: $(tail -n 20 "$work/kavlo.log")"
  die "not every queue served within ${enrol_timeout_s}s: $(grep 'Open queue' "$work/kavlo.log")"
fi
grep 'Open queue' "$work/kavlo.log" | sed 's/^/kavlo   | /'

# Sends one request and compares the reply with what is expected.
ask() {
  local queue=$1 expected=$2 reply status=0
  shift 2
  reply=$("$python" "$root/tools/kavlo-request" --url "$broker_url" --timeout "$request_timeout_s" \
    "$queue" "$@"; printf .) || status=$?
  reply=${reply%.}
  printf 'reply: %q\n' "$reply"
  if ((status != 0)) || [ "$reply" != "$expected" ]; then
    printf 'demo.sh: expected %q (exit status %d)\n' "$expected" "$status" >&2
    failures=$((failures + 1))
  fi
}

step "\"version\" on the box queue $box_queue"
ask "$box_queue" $'v2.5.1\n' version
step "\"status\" on the cash drawer's queue $drawer_queue"
ask "$drawer_queue" closed status
step "\"open\" on the cash drawer's queue"
ask "$drawer_queue" OK open
step "\"status\" again: the drawer is open now"
ask "$drawer_queue" open status
step "A print job on the receipt printer's queue $printer_queue"
printf '\x1b@Hello from the kavlo demo\n\x1bd\x03\x1dV\x00' >"$work/job.bin"
ask "$printer_queue" OK --file "$work/job.bin"
printed() { grep -q 'printer | .*Hello from the kavlo demo' "$work/devices.log"; }
if ! wait_until 5 printed; then
  echo "demo.sh: the printer did not show the printed line" >&2
  failures=$((failures + 1))
fi
sleep 0.5  # the printer's last lines

echo
echo "The simulator's record of the box and its peripherals ($sim_url/sim/boxes):"
"$python" "$root/tools/kavlo-sim" boxes --sim "$sim_url" | sed 's/^/  /'

if ((check)); then
  daemon_running || { echo "demo.sh: the daemon ended during the walk-through" >&2; failures=$((failures + 1)); }
  step "Stopping the daemon (SIGINT, its orderly stop)"
  kill -TERM "$devices_pid"
  daemon_status=0
  wait "$devices_pid" || daemon_status=$?
  devices_pid=""
  if ((daemon_status != 0)); then
    echo "demo.sh: the daemon ended with status $daemon_status, not 0" >&2
    failures=$((failures + 1))
  fi
  if ((failures)); then
    echo "demo.sh: $failures step(s) failed" >&2
    exit 1
  fi
  bold "Every step worked."
  exit 0
fi

page_answers() {
  "$python" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2)' "$1" 2>/dev/null
}
step "Everything is running; Ctrl-C stops it all"
echo "  simulator page:  $sim_url/"
if page_answers "http://127.0.0.1:$status_port/"; then
  echo "  status page:     http://127.0.0.1:$status_port/"
fi
echo "  daemon log:      $work/kavlo.log"
echo "  try:             $python $root/tools/kavlo-request --url '$broker_url' $drawer_queue status"
until_interrupted=1
wait "$devices_pid" || true
until_interrupted=0
echo "demo.sh: the daemon ended: $(tail -n 5 "$work/kavlo.log")" >&2
exit 1
