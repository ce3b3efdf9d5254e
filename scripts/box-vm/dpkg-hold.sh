#!/bin/sh
# apt's DPkg::Pre-Invoke hook in the guest (/etc/apt/apt.conf.d/99boxvm-hold):
# when the walk has asked for it (/run/boxvm/hold-dpkg), apt's run of dpkg
# waits until the walk has a print job in the daemon's hands
# (/run/boxvm/job-taken), so that the package's scripts restart the daemon
# while it prints, however long apt, Puppet or unattended-upgrades took to
# get there. Otherwise, and after at most two minutes, it lets dpkg run.
[ -e /run/boxvm/hold-dpkg ] || exit 0
rm -f /run/boxvm/hold-dpkg
touch /run/boxvm/dpkg-waiting
n=0
while [ ! -e /run/boxvm/job-taken ] && [ "$n" -lt 1200 ]; do
  sleep 0.1
  n=$((n + 1))
done
exit 0
