#!/usr/bin/env bash
# A fleet of boxes on this machine: N daemons, each an enrolled box in a
# working directory of its own, against one private broker and the simulated
# back end, with the default intervals; measures what they cost the broker
# and the back end, and how they come back after a broker restart and an
# absence of the back end (bench/fleet/fleet.py; see docs/fleet.md).
#
#   scripts/fleet.sh [options] [N]      N boxes (default 50)
#   scripts/fleet.sh --cluster K [options] [N]
#                                       the same boxes on a cluster of K
#                                       RabbitMQ nodes behind HAProxy
#                                       (scripts/cluster.sh): a node stopped,
#                                       one killed, a rolling restart, with
#                                       requests on every box queue
#                                       (bench/fleet/cluster_run.py)
#
#   --kavlo PATH       run this daemon binary (default: build BUILD-DIR's)
#   --build-dir DIR    the build directory (default build), configured and
#                      built (the daemon only) when --kavlo is not given
#   --steady S         the steady-state window (default 60 s)
#   --broker-down LIST broker outages in seconds (default 10,60)
#   --backend-down S   the back end's absence (default 60 s; 0 skips it)
#   --results FILE     also write the figures as JSON
#   --keep             keep the working directory (always kept on failure)
#   --queue-type T     the boxes' KAVLO_QUEUE_TYPE: classic (default), quorum
# With --cluster:
#   --node-down S      how long the node stopped in order stays down (60 s)
#   --kill-down S      how long the killed node stays down (10 s)
#   --no-rolling       no rolling restart
#   --request-every S  seconds between two requests to each box queue (2)
#
# Stops everything it started, also on Ctrl-C. The last line of the
# standard output is "N passed, M failed" (the directory kept after a
# failure or with --keep is named on the standard error); the exit status
# is non-zero when a box failed or the run could not go on. Runs as root
# (the private broker; the packet socket that counts dials).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# How long the simulator may take to listen.
sim_start_timeout_s=10
# How long fleet.py may take to stop its daemons once told to (each daemon
# waits up to 15 s for its requests) before the rest is ended here.
fleet_stop_timeout_s=60

die() { echo "fleet.sh: $*" >&2; exit 1; }

usage() {
  # The comment block at the top.
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

n=50 kavlo="" build_dir=build steady=60 broker_down=10,60 backend_down=60 results="" keep=0
cluster=0 cluster_args=() queue_type=classic
while [ $# -gt 0 ]; do
  case "$1" in
    --kavlo) kavlo=${2:?}; shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --steady) steady=${2:?}; shift 2 ;;
    --broker-down) broker_down=${2:?}; shift 2 ;;
    --backend-down) backend_down=${2:?}; shift 2 ;;
    --results) results=$(realpath -m "${2:?}"); shift 2 ;;
    --keep) keep=1; shift ;;
    --cluster) cluster=${2:?}; shift 2 ;;
    --queue-type) queue_type=${2:?}; shift 2 ;;
    --node-down | --kill-down | --request-every) cluster_args+=("$1" "${2:?}"); shift 2 ;;
    --no-rolling) cluster_args+=("$1"); shift ;;
    -h|--help) usage ;;
    -*) echo "fleet.sh: unknown option $1" >&2; usage ;;
    *) n=$1; shift ;;
  esac
done
[[ "$n" =~ ^[1-9][0-9]*$ ]] || die "N must be a positive number, not '$n'"
[[ "$cluster" =~ ^[0-9]$ ]] || die "--cluster takes the number of nodes (2 to 9), not '$cluster'"
[ "$cluster" -ne 1 ] || die "--cluster takes the number of nodes (2 to 9), not 1"
[ "$cluster" -gt 0 ] || [ ${#cluster_args[@]} -eq 0 ] || die "${cluster_args[0]} needs --cluster"
case "$queue_type" in classic | quorum) ;; *) die "--queue-type is classic or quorum, not '$queue_type'" ;; esac
[ "$(id -u)" -eq 0 ] || die "run as root (the private broker and the packet socket need it)"
/usr/bin/python3 -c 'import pika' 2>/dev/null || die "python3-pika is missing (run scripts/install-deps.sh)"

if [ -z "$kavlo" ]; then
  cd "$root"
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null ||
    die "cannot configure $build_dir"
  cmake --build "$build_dir" --target kavlo || die "cannot build the daemon in $build_dir"
  kavlo=$root/$build_dir/kavlo
fi
kavlo=$(realpath "$kavlo")
[ -x "$kavlo" ] || die "no daemon binary at $kavlo"

work=$(mktemp -d /tmp/kavlo-fleet.XXXXXX)
broker_dir=$work/broker
cluster_dir=$work/cluster
sim_pid="" fleet_pid="" status=1

# shellcheck disable=SC2317  # end_process and cleanup run from the trap
# Ends a process this script started, by its id, if it is still the one
# started (its command line names `what`): SIGNAL, then SIGKILL after BOUND s.
end_process() {
  local pid=$1 what=$2 sig=$3 bound=$4
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$what" || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq $((bound * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  echo "fleet.sh: $what (pid $pid) did not end within ${bound}s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317  # run from the trap
cleanup() {
  trap - EXIT INT TERM
  end_process "$fleet_pid" fleet.py TERM "$fleet_stop_timeout_s"
  # Daemons fleet.py could not stop (it was killed, or ended early).
  local f
  for f in "$work"/box*/pid; do
    [ -f "$f" ] && end_process "$(cat "$f")" "$kavlo" INT 20
  done
  end_process "$sim_pid" kavlo-sim TERM 10
  if [ "$cluster" -gt 0 ]; then
    "$root/scripts/cluster.sh" stop "$cluster_dir" || echo "fleet.sh: cannot stop the cluster in $cluster_dir" >&2
  else
    "$root/scripts/broker.sh" stop "$broker_dir" || echo "fleet.sh: cannot stop the broker in $broker_dir" >&2
  fi
  if [ "$status" -eq 0 ] && [ "$keep" -eq 0 ]; then
    rm -rf "$work"
  else
    echo "fleet.sh: the boxes' logs, the broker's and the simulator's are in $work" >&2
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "fleet: $n boxes, daemon $kavlo, $queue_type queues, working directory $work; load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$cluster" -gt 0 ]; then
  # HAProxy is needed here only: installed (when missing) with the rest.
  "$root/scripts/install-deps.sh" haproxy >/dev/null || die "cannot install haproxy"
  "$root/scripts/cluster.sh" start "$cluster_dir" "$cluster" || die "cannot start the cluster"
  # shellcheck disable=SC1091
  source "$cluster_dir/cluster.env"
  # The boxes dial HAProxy on 127.0.0.2, where the dials are counted.
  box_url=$KAVLO_CLUSTER_URL
  broker_args=(--cluster-dir "$cluster_dir" --cluster-script "$root/scripts/cluster.sh"
    "${cluster_args[@]}")
else
  "$root/scripts/broker.sh" start "$broker_dir" || die "cannot start the private broker"
  # shellcheck disable=SC1091
  source "$broker_dir/broker.env"
  # A listener of the boxes' own on 127.0.0.2, same port: the dials counted there
  # are theirs alone (broker.sh's readiness probes use 127.0.0.1).
  echo "listeners.tcp.boxes = 127.0.0.2:$KAVLO_TEST_AMQP_PORT" >>"$broker_dir/rabbitmq.conf"
  "$root/scripts/broker.sh" restart "$broker_dir" || die "cannot restart the broker with the boxes' listener"
  box_url="amqp://guest:guest@127.0.0.2:$KAVLO_TEST_AMQP_PORT/%2f"
  broker_args=(--broker-dir "$broker_dir" --broker-script "$root/scripts/broker.sh")
fi

"$root/tools/kavlo-sim" add-boxes "$n" --state "$work/sim.json" >"$work/boxes.jsonl" ||
  die "kavlo-sim could not enrol $n boxes"
"$root/tools/kavlo-sim" serve --broker-url "$box_url" --port 0 --port-file "$work/sim.port" \
  --state "$work/sim.json" --quiet --max-boxes "$((n + 16))" --max-connections "$((n + 64))" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq $((sim_start_timeout_s * 10))); do
  [ -s "$work/sim.port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || die "kavlo-sim ended at start: $(cat "$work/sim.log")"
  sleep 0.1
done
[ -s "$work/sim.port" ] || die "kavlo-sim did not listen within ${sim_start_timeout_s}s"

args=(--kavlo "$kavlo" "${broker_args[@]}" --queue-type "$queue_type"
  --sim-url "http://127.0.0.1:$(cat "$work/sim.port")" --boxes-file "$work/boxes.jsonl"
  --catalogue "$root/packaging/allowed_peripherals.yaml" --work "$work"
  --steady "$steady" --broker-down "$broker_down" --backend-down "$backend_down")
[ -n "$results" ] && args+=(--results "$results")
/usr/bin/python3 "$root/bench/fleet/fleet.py" "${args[@]}" &
fleet_pid=$!
set +e
wait "$fleet_pid"
status=$?
set -e
fleet_pid=""
exit "$status"
