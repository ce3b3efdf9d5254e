#!/bin/bash
# The daemon's idle figures, measured in the guest over SECONDS seconds:
# wake-ups (voluntary and involuntary context switches of all its threads,
# and by thread), its CPU time against the guest's whole and busy time, its
# memory and descriptors.
#
#   idle-figures.sh SECONDS
set -euo pipefail
span=$1
pid=$(systemctl show -p MainPID --value kavlo)
[ "$pid" != 0 ] || { echo "idle-figures.sh: kavlo is not running" >&2; exit 1; }
switches() { cat /proc/$pid/task/*/status | awk '/_ctxt_switches/ {s += $2} END {print s}'; }
per_thread() {
  for t in /proc/$pid/task/*; do
    echo "${t##*/} $(tr ' ' _ <"$t/comm") $(awk '/_ctxt_switches/ {s += $2} END {print s}' "$t/status")"
  done | sort
}
ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
all() { awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $5 + $6}' /proc/stat; }

s0=$(switches); c0=$(ticks); read -r t0 i0 < <(all); per_thread >/tmp/threads0
sleep "$span"
s1=$(switches); c1=$(ticks); read -r t1 i1 < <(all); per_thread >/tmp/threads1

total=$((t1 - t0)) busy=$(((t1 - t0) - (i1 - i0))) daemon=$((c1 - c0))
echo "threads $(ls /proc/$pid/task | wc -l); wake-ups $((s1 - s0)) in ${span} s: $(awk -v d=$((s1 - s0)) -v s="$span" 'BEGIN {printf "%.1f", d / s}')/s"
echo "by thread: $(join /tmp/threads0 /tmp/threads1 | awk -v s="$span" '{printf "%s %.1f/s  ", $2, ($5 - $3) / s}')"
echo "CPU: daemon $(awk -v c=$daemon -v t=$total 'BEGIN {printf "%.2f", 100 * c / t}')% of the guest's time, the guest busy $(awk -v b=$busy -v t=$total 'BEGIN {printf "%.2f", 100 * b / t}')% ($daemon of $busy busy ticks of $total)"
echo "memory: $(awk '/^(Rss|Pss|Private_Dirty|Shared_Clean):/ {printf "%s %d kB  ", $1, $2}' /proc/$pid/smaps_rollup)"
# Where the private dirty memory is: the heap, anonymous maps (thread stacks,
# malloc's per-thread arenas, large blocks), and each file's writable data.
echo "private dirty by map: $(awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "anonymous"; sub(".*/", "", name) }
  /^Private_Dirty:/ { kb[name] += $2 }
  END { for (n in kb) if (kb[n] >= 64) printf "%s %d kB  ", n, kb[n] }' /proc/$pid/smaps)"
echo "descriptors: $(ls /proc/$pid/fd | wc -l)"
