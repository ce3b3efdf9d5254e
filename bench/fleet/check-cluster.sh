#!/usr/bin/env bash
# A lean check of `scripts/fleet.sh --cluster`, by hand, not in CI (a run
# takes minutes and three broker nodes): a few boxes through every outage
# with short pauses, for each queue type, must pass, answer every request
# once or refuse it, carry none out twice and leave nothing running; and a
# run cut short by Ctrl-C must leave nothing running either.
#
#   bench/fleet/check-cluster.sh [--kavlo PATH] [N]     N boxes (default 3)
#
# The last line is "N passed, N failed" over the checks. Runs as root.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
n=3 kavlo=()
while [ $# -gt 0 ]; do
  case "$1" in
    --kavlo) kavlo=(--kavlo "${2:?}"); shift 2 ;;
    *) n=$1; shift ;;
  esac
done
# How long the interrupted run may take to clean up after Ctrl-C: the
# daemons' orderly end (15 s) and three nodes stopped in order.
interrupt_bound_s=180

passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
not_ok() { echo "FAILED: $*"; failed=$((failed + 1)); }

# Whatever a run left of its own: a process whose command line names its
# working directory, or the cluster's port mapper and HAProxy still
# listening on their ports.
leftovers() {
  local work=$1 found port
  [ -n "$work" ] || { echo " (the run's output names no working directory)"; return; }
  # Python, not grep: a grep would find its own command line.
  found=$(python3 -c '
import os, sys
for pid in os.listdir("/proc"):
    if not pid.isdigit() or int(pid) == os.getpid():
        continue
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        continue
    if sys.argv[1] in cmd:
        print(f" pid {pid} ({cmd[:80]})", end="")
' "$work/")
  if [ -f "$work/cluster/cluster.env" ]; then
    for port in $(grep -oE '(EPMD_PORT|CLUSTER_PORT)=[0-9]+' "$work/cluster/cluster.env" | cut -d= -f2); do
      ss -ltnH "sport = :$port" | grep -q . && found+=" port $port still listening"
    done
  fi
  echo "$found"
}

work_of() { sed -n 's/.*working directory \(\/tmp\/kavlo-fleet\.[A-Za-z0-9]*\).*/\1/p' "$1" | head -n 1; }

for type in classic quorum; do
  out=$(mktemp)
  results=$(mktemp)
  "$root/scripts/fleet.sh" "${kavlo[@]}" --cluster 3 --queue-type "$type" --node-down 15 \
    --kill-down 5 --request-every 1 --keep --results "$results" "$n" >"$out" 2>&1
  status=$?
  work=$(work_of "$out")
  # With --keep the run's last line names the kept directory; the verdict
  # comes just before it.
  if [ "$status" -eq 0 ] && grep -qx "$n passed, 0 failed" "$out"; then
    ok "$type: the run passed"
  else
    not_ok "$type: the run ended with status $status: $(tail -n 5 "$out")"
  fi
  # Every outage of the run, each request answered once or refused.
  if python3 - "$results" "$n" <<'EOF'; then
import json, sys
r = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
phases = [o["phase"] for o in r["outages"]]
assert phases == ["stop-15s", "kill", "rolling-0", "rolling-1", "rolling-2"], phases
for o in r["outages"]:
    boxes = sum(g["boxes"] for g in o["groups"].values())
    assert boxes == n, (o["phase"], boxes)
    for name, g in o["groups"].items():
        q = g["requests"]
        assert q.get("carried_out_twice", 0) == 0, (o["phase"], name, q)
        assert g["daemons_ended"] == 0, (o["phase"], name, g)
    sent = sum(g["requests"].get("sent", 0) for g in o["groups"].values())
    assert sent > 0, (o["phase"], "no request sent")
EOF
    ok "$type: every outage measured, no request carried out twice, no daemon ended"
  else
    not_ok "$type: the figures in $results"
  fi
  left=$(leftovers "$work")
  [ -z "$left" ] && ok "$type: nothing left running" || not_ok "$type: left running:$left"
  [ -n "$work" ] && rm -rf "$work"
  rm -f "$out" "$results"
done

# Ctrl-C during the first outage.
out=$(mktemp)
# With job control, as in a terminal: a job started in the background here
# would otherwise ignore SIGINT.
set -m
"$root/scripts/fleet.sh" "${kavlo[@]}" --cluster 3 --node-down 60 --keep "$n" >"$out" 2>&1 &
fleet=$!
set +m
for _ in $(seq 600); do
  grep -q "stopped in order, back after" "$out" && break
  kill -0 "$fleet" 2>/dev/null || break
  sleep 1
done
kill -INT "$fleet" 2>/dev/null
ended=0
for _ in $(seq "$interrupt_bound_s"); do
  kill -0 "$fleet" 2>/dev/null || { ended=1; break; }
  sleep 1
done
work=$(work_of "$out")
if [ "$ended" -eq 1 ]; then
  ok "interrupted: fleet.sh ended within ${interrupt_bound_s}s of Ctrl-C"
else
  not_ok "interrupted: fleet.sh still runs ${interrupt_bound_s}s after Ctrl-C"
  kill -KILL "$fleet" 2>/dev/null
fi
left=$(leftovers "$work")
[ -z "$left" ] && ok "interrupted: nothing left running" || not_ok "interrupted: left running:$left"
[ -n "$work" ] && rm -rf "$work"
rm -f "$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
