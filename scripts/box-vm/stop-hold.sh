#!/bin/sh
# An ExecStop= of the walk's drop-in for kavlo.service in the guest, run with
# full privileges before systemd signals the daemon: when the walk has asked
# for it (/run/boxvm/hold-stop), the stop waits until the walk has a print
# job in the daemon's hands (/run/boxvm/job-taken), so that whatever stops
# the daemon (a package's scripts during an upgrade, run by apt, Puppet or
# unattended-upgrades however long they took to get there) stops it while
# it prints. Otherwise, and after at most 60 s (the unit allows 90 s for the
# whole stop), it lets the stop go on.
[ -e /run/boxvm/hold-stop ] || exit 0
rm -f /run/boxvm/hold-stop
touch /run/boxvm/stop-waiting
n=0
while [ ! -e /run/boxvm/job-taken ] && [ "$n" -lt 600 ]; do
  sleep 0.1
  n=$((n + 1))
done
exit 0
