#!/usr/bin/env bash
# The box in a virtual machine: Debian 12 with Debian's own kernel, booted in
# qemu (by translation: no KVM here), our Debian package installed from its
# signed apt repository as docs/operating.md tells an installer (then
# upgraded, downgraded, reinstalled after a killed dpkg, and put on a purged
# box again by Puppet, while print jobs are held), and the kernel's own USB stack playing
# the peripherals: a printer gadget 04b8:0202 on dummy_hcd (usblp binds to it as
# on a box; on the gadget side a tap reads /dev/g_printer0 as an ESC/POS
# printer would: it answers DLE EOT from the state the walk names and sets the
# port status from it, and writes the rest to the paper) and a cash drawer
# 1a86:7584 played through FunctionFS on a second dummy controller
# (scripts/box-vm/).
#
#   scripts/box-vm.sh [--arch amd64|armhf] [--keep] check|figures|image|soak [MINUTES]
#
#   check    the whole walk, then the figures
#   figures  only what the figures need (boot, install, enrolment), then the
#            figures: the quick way to measure a change
#   image    only the disk image (built when not cached), for example while
#            something else compiles
#   soak     boot, install, enrolment, then MINUTES (default 30) of wear on
#            the real kernel: requests on every queue, the drawer replugged
#            and the broker's connections closed in turn every few minutes,
#            the daemon's memory, threads and descriptors sampled each
#            minute (the box's own figure of memory through time)
#
#   --arch   the guest's architecture: amd64 (the default; Debian's amd64
#            kernel on qemu-system-x86_64's pc) or armhf (the box's: Debian's
#            armmp kernel on qemu-system-arm's virt board, a Cortex-A7)
#   --keep   keep the run's directory (console log, journal, broker, disk)
#
# The disk image is built with mmdebstrap through this machine's apt set-up
# and cached in build-boxvm/ARCH/ in two levels: the base system, keyed on
# its package list (the package's Depends, from which the image's libraries
# are taken, among them), and the disk image, keyed on the base and the
# guest's files (scripts/box-vm/). The package is dist/kavlo_VERSION_ARCH.deb
# (VERSION: debian/changelog's), built by scripts/package.sh when missing (for
# armhf a cross build); the next revision is the same build repacked
# (scripts/repack-deb.sh).
#
# armhf on an amd64 machine needs, besides qemu-system-arm: qemu-user-static
# and arch-test, and, to build the image, a binfmt_misc handler for arm
# programs with the F flag (the packages' maintainer scripts run in the
# image's chroot under qemu-arm-static). This script mounts binfmt_misc and
# registers the handler of qemu-user-static when it can (as root) and says
# what is missing when it cannot; the handler stays registered.
#
# The broker (scripts/broker.sh), the simulated back end (tools/kavlo-sim) and
# the run's apt repository (scripts/apt-repo.sh, a key made for the run,
# served by Python's http.server) run on this machine's loopback; the guest
# reaches them through qemu's user-mode network with restrict=on and three
# guestfwd rules (10.0.2.100:8000 the simulator, 10.0.2.100:5672 the broker,
# 10.0.2.100:80 the repository), and nothing else. This machine
# runs commands in the guest through an agent (scripts/box-vm/agent.py) on a
# port forwarded from this machine's loopback.
#
# Each step prints "ok" or "FAILED" (with what it saw), then come the
# figures (the daemon idle 60 s with default intervals; round trips; what
# asking the printer's state costs a print, from usbmon in the guest; how
# long a job on a printer that stopped reading took to fail; how soon the
# drawer and the printer, each unplugged and plugged ten times, were noticed:
# scripts/box-vm/hotplug.py); the last line
# is "N passed, M failed" and the exit status is 1 when any step failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=/usr/bin/python3  # Debian's, with python3-pika (the request tool needs it)
guest_files=$root/scripts/box-vm

arch=amd64
keep=0
command=""
soak_minutes=30
while (($#)); do
  case "$1" in
    --arch) arch=${2:?--arch needs amd64 or armhf}; shift ;;
    --keep) keep=1 ;;
    check | figures | image) command=$1 ;;
    soak)
      command=soak
      if [[ ${2:-} =~ ^[0-9]+$ ]]; then soak_minutes=$2; shift; fi
      ;;
    -h | --help) sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "box-vm.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$command" ] || { echo "box-vm.sh: say what to do: check, figures, image or soak (see --help)" >&2; exit 2; }

case "$arch" in
  amd64)
    kernel_package=linux-image-amd64
    qemu=(qemu-system-x86_64 -machine pc -cpu max -smp 1)
    qemu_package="qemu-system-x86"
    foreign_packages=()
    console=ttyS0
    ;;
  armhf)
    # Debian's multiplatform ARMv7 kernel boots on qemu's "virt" board
    # (CONFIG_ARCH_VIRT, its PCI host built in, so the disk and the network
    # are virtio-pci as on amd64); the Cortex-A7 is the Pi 2's core. The
    # kernel has no LPAE: highmem=off keeps every device below 4 GiB.
    kernel_package=linux-image-armmp
    qemu=(qemu-system-arm -machine "virt,highmem=off" -cpu cortex-a7 -smp 1)
    qemu_package="qemu-system-arm"
    foreign_packages=(qemu-user-static arch-test)
    console=ttyAMA0
    ;;
  *) echo "box-vm.sh: unknown architecture $arch (amd64 or armhf)" >&2; exit 2 ;;
esac

# Bounds on each wait. The guest runs by translation on a 2-core machine that
# others share: a boot took 45-90 s there, a reboot (shutdown included) up to
# 5 minutes, each request a second or so. The armhf guest, translated too,
# took as long (load average 2.5-7.7): its boot 74-78 s to the agent, its
# reboot 108-160 s, its other steps at most 39 s (the unruled device's
# watch); the same bounds serve both.
build_timeout_s=1800       # mmdebstrap, once per package list (5-10 min on a loaded machine)
# Beside CI's compiles (the walk runs beside the sanitizer and armhf suites)
# a reboot took 510 s to the box serving again: the bound leaves room.
boot_timeout_s=900         # from qemu's start (or a reboot) to the agent answering
command_timeout_s=120      # one command in the guest (apt install included)
start_timeout_s=120        # the service from "start" to its activation receipt
enrol_timeout_s=180        # approval to every queue served
request_timeout_s=60       # one request's reply through the broker
usb_change_timeout_s=90    # a plug or unplug to the back end's record changing
restart_timeout_s=180      # SIGKILL to the service running again and serving
stop_timeout_s=120         # "systemctl stop" to the service inactive
poweroff_timeout_s=120     # "systemctl poweroff" to qemu's end
qemu_term_timeout_s=10     # qemu's end after SIGTERM, when the guest did not power off
sim_start_timeout_s=10     # the simulator's port file (a Python start on the loaded machine)
drawer_offer_timeout_s=20  # the drawer refreshes its queued status every 0.2 s
paper_timeout_s=30         # bytes the daemon reported printed to reach the paper file
settle_s=20                # after a restart with default intervals, before the idle span
unruled_watch_s=30         # how long the daemon is watched with the unruled device in
hold_s=5                   # how long the printer's reads are held during a stop
printer_state_timeout_s=20 # a state written for the printer to the tap having it in force (it looks every 0.05 s)
journal_timeout_s=10       # a request's reply to the daemon's line about it in the journal
apt_timeout_s=300          # an apt run in the guest (update, unpack, the service's restart)
# A 65000-byte write has 10 s and 1 s per 4096 bytes (25.9 s) before it
# fails; its failure reply may come this much later (the claim, the state
# asked before it, the broker, the translated guest).
stall_slack_s=15
stall_read_bytes=16384     # what the printer takes of that job before it stops reading
idle_s=60                  # the idle figures' span
hotplug_rounds=10          # unplugs and plugs of each device timed
# A change seen by the daemon's 5 s poll instead of the kernel's event waits
# 2.5 s on average and up to 5 s, before the daemon's own work; seen by the
# event, the medians of ten were 0.3-0.9 s in the guest and the slowest of
# each ten 0.3-3.1 s (the translated guest beside other work). The medians
# tell the two apart where a single slow change beside the compiles may not;
# the bound leaves the guest beside CI's compiles room below the poll's.
hotplug_median_bound_ms=2500
soak_sample_s=60           # the soak's samples of the daemon, this far apart
soak_fault_every=5         # a replug or a dropped connection every this many samples
# The daemon's intervals during the walk (its defaults, 15 s / 5 s / 5 s,
# would make every plug and restart step wait tens of seconds); the figures
# are taken with the defaults.
walk_env=$'KAVLO_CHECK_INTERVAL_MS=3000\nKAVLO_USB_POLL_MS=1000\nKAVLO_RETRY_DELAY_MS=1000'
# The unit's RestartSec (30 s) shortened for the walk by a drop-in.
walk_restart_sec=3

die() { echo "box-vm.sh: $*" >&2; exit 1; }
# What the run needs on this machine besides the project's own packages,
# installed when missing (CI starts from a fresh machine).
"$root/scripts/install-deps.sh" "$qemu_package" qemu-utils mmdebstrap e2fsprogs socat \
  "${foreign_packages[@]}" ||
  die "the packages the run needs could not be installed"
for tool in "${qemu[0]}" qemu-img mmdebstrap mke2fs socat dpkg-deb dpkg-parsechangelog; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing (apt install $qemu_package qemu-utils mmdebstrap e2fsprogs socat dpkg)"
done

started=$SECONDS
# The daemon's version (what "version" answers) and the package's.
version=$(sed -n 's/^project(kavlo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version) || die "no version in debian/changelog"
deb=$root/dist/kavlo_${deb_version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "== building $deb (scripts/package.sh $arch)"
  "$root/scripts/package.sh" "$arch"
fi
[ -f "$deb" ] || die "scripts/package.sh made no $deb"

# The package's dependencies as package names: the first of each set of
# alternatives, without version constraints.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' |
  grep -v '^$' | sort -u | paste -sd, -)
[ -n "$depends" ] || die "$deb has no Depends"

# ---------------------------------------------------------------- the image
# Two levels, each cached under build-boxvm/ARCH/: the base system (Debian
# packages only, slow to make) keyed on its package list, and the disk image
# (the base with the guest's own files, made in a minute) keyed on the base and
# those files.
base_packages="systemd-sysv,udev,kmod,$kernel_package,python3,python3-pika,unattended-upgrades,puppet-agent,puppet-module-puppetlabs-apt,gnupg,$depends"
build_base() { # DIR
  local dir=$1 tmp=$1.tmp
  rm -rf "$tmp"
  mkdir -p "$tmp"
  # Debian 12 with systemd, udev, kmod, the kernel, Python 3 for the drawer
  # and the agent (with pika for the requests timed in the guest), what a
  # fleet's boxes run (unattended-upgrades; Puppet with its apt module, which
  # wants gnupg), and the package's Depends. The kernel's initramfs
  # (initramfs-tools) holds only what mounts the root disk: by default it
  # would take every storage and network driver and minutes to make.
  timeout "$build_timeout_s" mmdebstrap --variant=minbase --arch="$arch" --include="$base_packages" \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/etc/initramfs-tools/hooks"
      echo MODULES=list >"$1/etc/initramfs-tools/conf.d/box-vm.conf"
      printf "%s\n" "#!/bin/sh" "[ \"\$1\" = prereqs ] && exit 0" ". /usr/share/initramfs-tools/hook-functions" \
        "manual_add_modules virtio_pci virtio_blk ext4" >"$1/etc/initramfs-tools/hooks/box-vm"
      chmod 0755 "$1/etc/initramfs-tools/hooks/box-vm"' \
    bookworm "$tmp/rootfs.tar" >"$tmp/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$tmp/mmdebstrap.log" >&2; return 1; }
  rm -rf "$dir"
  mv "$tmp" "$dir"
}
build_image() { # BASE_DIR DIR
  local base=$1 dir=$2 tmp=$2.tmp rootfs
  rm -rf "$tmp"
  rootfs=$tmp/rootfs
  mkdir -p "$rootfs"
  tar -C "$rootfs" -xf "$base/rootfs.tar"
  install -m 0755 "$guest_files/agent.py" "$rootfs/usr/local/sbin/boxvm-agent"
  install -m 0755 "$guest_files/gadgets.sh" "$rootfs/usr/local/sbin/boxvm-gadgets"
  install -m 0755 "$guest_files/drawer.py" "$rootfs/usr/local/sbin/boxvm-drawer"
  install -m 0755 "$guest_files/printer-tap.py" "$rootfs/usr/local/sbin/boxvm-printer-tap"
  install -m 0644 "$guest_files"/boxvm-*.service "$rootfs/etc/systemd/system/"
  install -m 0644 "$guest_files/10-boxvm.network" "$rootfs/etc/systemd/network/"
  systemctl --root="$rootfs" enable systemd-networkd.service boxvm-agent.service \
    boxvm-gadgets.service boxvm-drawer.service boxvm-printer-tap.service
  echo "/dev/vda / ext4 defaults 0 1" >"$rootfs/etc/fstab"
  echo kavlo-box >"$rootfs/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 kavlo-box\n' >"$rootfs/etc/hosts"
  # A root login without password on the serial console, for a person
  # looking into a kept run; the guest has no other way in but the agent.
  chroot "$rootfs" passwd -d root >/dev/null
  # The journal on disk, so that a reboot keeps the earlier boot's lines.
  mkdir -p "$rootfs/var/log/journal"
  cp "$rootfs"/boot/vmlinuz-* "$tmp/vmlinuz"
  cp "$rootfs"/boot/initrd.img-* "$tmp/initrd.img"
  basename "$rootfs"/boot/vmlinuz-* >"$tmp/kernel"
  # The root file system made from the tree: no loop device needed.
  mke2fs -q -t ext4 -L kavlo-box -d "$rootfs" "$tmp/root.img" 3G
  rm -rf "$rootfs"
  rm -rf "$dir"
  mv "$tmp" "$dir"
}

# Building an image of another architecture than this machine's runs that
# architecture's programs here: the packages' maintainer scripts (mmdebstrap
# runs them in the image's chroot) and the image's passwd. The kernel hands
# them to qemu's user-mode emulator through a binfmt_misc handler; its F flag
# opens the emulator when the handler is registered, so that it runs inside
# the chroot too. Registered here (as root) when missing, from the handler
# that the package qemu-user-static ships; it stays registered.
foreign_programs_run() {
  local misc=/proc/sys/fs/binfmt_misc conf=/usr/lib/binfmt.d/qemu-arm.conf handler
  if [ ! -x /usr/bin/qemu-arm-static ] || [ ! -f "$conf" ]; then
    die "building an $arch image here needs qemu's arm emulator for the packages' scripts (apt install qemu-user-static)"
  fi
  # mmdebstrap checks with arch-test that the architecture's programs run.
  command -v arch-test >/dev/null ||
    die "building an $arch image here needs arch-test, with which mmdebstrap checks that $arch programs run (apt install arch-test)"
  if [ ! -e "$misc/register" ]; then
    mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null ||
      die "binfmt_misc is not mounted at $misc and could not be (as root: mount -t binfmt_misc binfmt_misc $misc)"
  fi
  handler=$misc/$(sed 's/^:\([^:]*\):.*/\1/' "$conf")
  if [ ! -e "$handler" ]; then
    echo "== registering the arm binfmt handler ($conf)"
    cat "$conf" >"$misc/register" 2>/dev/null ||
      die "could not register the arm binfmt handler (as root: cat $conf >$misc/register)"
  fi
  grep -qx enabled "$handler" || die "the binfmt handler $handler is disabled (as root: echo 1 >$handler)"
  grep -q '^flags:.*F' "$handler" ||
    die "the binfmt handler $handler lacks the F flag, so it cannot run in a chroot (as root: echo -1 >$handler, then cat $conf >$misc/register)"
  arch-test "$arch" >/dev/null || die "$arch programs do not run here although $handler is registered (arch-test $arch)"
}

cache=$root/build-boxvm/$arch
base_key=$({
  echo "$arch $base_packages"
  declare -f build_base
} | sha256sum | cut -c1-16)
base=$cache/base-$base_key
image_key=$({
  echo "$base_key"
  declare -f build_image
  cd "$guest_files" && cat agent.py gadgets.sh drawer.py printer-tap.py boxvm-*.service 10-boxvm.network
} | sha256sum | cut -c1-16)
image=$cache/image-$image_key
mkdir -p "$cache"
if [ "$arch" != "$(dpkg --print-architecture)" ] && [ ! -f "$image/root.img" ]; then
  foreign_programs_run
fi
if [ ! -f "$base/rootfs.tar" ]; then
  echo "== building the $arch base system in $base (mmdebstrap: several minutes)"
  t0=$SECONDS
  build_base "$base" || die "the base system could not be built (log: $base.tmp/mmdebstrap.log)"
  echo "== base system built in $((SECONDS - t0)) s"
  # Older bases of this architecture are of older package lists.
  find "$cache" -mindepth 1 -maxdepth 1 -name 'base-*' ! -name "base-$base_key" -exec rm -rf {} +
fi
if [ ! -f "$image/root.img" ]; then
  echo "== building the $arch disk image in $image"
  t0=$SECONDS
  build_image "$base" "$image" >"$cache/image.log" 2>&1 ||
    die "the disk image could not be built: $(tail -n 20 "$cache/image.log")"
  echo "== disk image built in $((SECONDS - t0)) s"
  find "$cache" -mindepth 1 -maxdepth 1 -name 'image-*' ! -name "image-$image_key" -exec rm -rf {} +
fi
echo "== image $image ($(cat "$image/kernel"))"
[ "$command" != image ] || exit 0

# ---------------------------------------------------------------- this machine's side
work=$(mktemp -d /tmp/kavlo-boxvm.XXXXXX)
broker_dir=$work/broker
broker_started=0
sim_pid=""
repo_pid=""
qemu_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill -TERM "$qemu_pid" 2>/dev/null || true
    local deadline=$((SECONDS + qemu_term_timeout_s))
    while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
    kill -KILL "$qemu_pid" 2>/dev/null || true
  fi
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$repo_pid" ]; then kill -TERM "$repo_pid" 2>/dev/null || true; fi
  if ((broker_started)); then "$root/scripts/broker.sh" stop "$broker_dir" >/dev/null 2>&1 || true; fi
  wait 2>/dev/null || true
  if ((status == 0 && !keep)); then
    rm -rf "$work"
  else
    echo "box-vm.sh: the run is kept in $work (console.log, journal.txt, sim.log, disk)" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$root/scripts/broker.sh" start "$broker_dir" >"$work/broker.log" 2>&1 ||
  die "the broker did not start: $(tail -n 20 "$work/broker.log")"
broker_started=1
# shellcheck disable=SC1091
source "$broker_dir/broker.env"
broker_url=$KAVLO_TEST_AMQP_URL

# The box reaches the broker as 10.0.2.100:5672, which the simulator hands out.
"$python" "$root/tools/kavlo-sim" serve --broker-url "amqp://guest:guest@10.0.2.100:5672/%2f" \
  --port 0 --port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
sim_pid=$!
deadline=$((SECONDS + sim_start_timeout_s))
until [ -s "$work/sim.port" ] || ((SECONDS >= deadline)); do sleep 0.1; done
[ -s "$work/sim.port" ] || die "the simulator did not start: $(cat "$work/sim.log")"
sim_port=$(cat "$work/sim.port")
sim_url=http://127.0.0.1:$sim_port

# The fleet's signed apt repository (scripts/apt-repo.sh) with a key made for
# the run, served over HTTP on this machine's loopback; the guest reaches it
# as http://10.0.2.100 and trusts it through the key in /etc/apt/keyrings.
repo=$work/repo
gpg_home=$work/gnupg
repo_url=http://10.0.2.100
repo_key=$("$root/scripts/apt-repo.sh" gen-key "$gpg_home" 2>"$work/repo.log" | tail -n 1) ||
  die "no signing key for the repository: $(cat "$work/repo.log")"
"$root/scripts/apt-repo.sh" add --key "$repo_key" --gnupghome "$gpg_home" --url "$repo_url" "$repo" "$deb" \
  >>"$work/repo.log" 2>&1 || die "the repository could not be made: $(tail -n 20 "$work/repo.log")"
sources_line=$("$root/scripts/apt-repo.sh" sources --url "$repo_url" "$repo")
# The next revision: the same build, its Version one higher; added to the
# repository by the upgrade's step.
next_version=$("$root/scripts/repack-deb.sh" next "$deb_version")
next_deb=$work/kavlo_${next_version}_${arch}.deb
"$root/scripts/repack-deb.sh" "$deb" "$next_deb" "Version=$next_version" ||
  die "no package of the next revision $next_version"
repo_port=$(free_port)
"$python" -m http.server --bind 127.0.0.1 --directory "$repo/public" "$repo_port" >"$work/repo-http.log" 2>&1 &
repo_pid=$!

agent_port=$(free_port)
# The network card without its boot ROM (romfile=): the kernel is given
# directly, and qemu-system-arm does not bring the ROM's package.
qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$work/disk.qcow2"
"${qemu[@]}" -accel tcg -m 1024 -display none -no-user-config -nodefaults \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=$console systemd.show_status=0" \
  -drive "file=$work/disk.qcow2,if=virtio,format=qcow2" \
  -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$agent_port-:2222,guestfwd=tcp:10.0.2.100:8000-cmd:socat - TCP:127.0.0.1:$sim_port,guestfwd=tcp:10.0.2.100:5672-cmd:socat - TCP:127.0.0.1:$KAVLO_TEST_AMQP_PORT,guestfwd=tcp:10.0.2.100:80-cmd:socat - TCP:127.0.0.1:$repo_port" \
  -device virtio-net-pci,netdev=net0,romfile= \
  -serial "file:$work/console.log" -monitor none \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
echo "== qemu started (pid $qemu_pid, console $work/console.log)"

# ---------------------------------------------------------------- helpers
# g [TIMEOUT_S] COMMAND: runs COMMAND in the guest.
g() {
  local t=$command_timeout_s
  if [[ $1 =~ ^[0-9]+$ ]]; then t=$1; shift; fi
  "$python" "$guest_files/guest.py" "$agent_port" "$t" "$1"
}
# g_put FILE GUEST_PATH: copies a file of this machine into the guest.
g_put() { "$python" "$guest_files/guest.py" "$agent_port" "$command_timeout_s" "cat >$2" "$1"; }
# Waits until `cmd...` succeeds, at most `timeout_s` seconds (1 s apart: each
# try may cost a command in the guest).
wait_until() {
  local timeout_s=$1 deadline
  shift
  deadline=$((SECONDS + timeout_s))
  until "$@" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 1
  done
}
ask() { # QUEUE ARGS...: one request, its reply on standard output
  "$python" "$root/tools/kavlo-request" --url "$broker_url" --timeout "$request_timeout_s" "$@"
}
# Consumers of a queue at the broker ("" when there is no such queue).
consumers() {
  "$root/scripts/broker.sh" ctl "$broker_dir" list_queues -q --no-table-headers name consumers 2>/dev/null |
    awk -v q="$1" '$1 == q {print $2}'
}
peripheral_status() { # NAME: the back end's record of the box's peripheral of that name
  "$python" "$root/tools/kavlo-sim" boxes --sim "$sim_url" | "$python" -c '
import json, sys
for box in json.load(sys.stdin)["boxes"]:
    if box["kavloUid"] != sys.argv[2]:
        continue
    for p in box["peripherals"]:
        if p["name"] == sys.argv[1]:
            print(p["status"])' "$1" "$box_id"
}
main_pid() { g 'systemctl show -p MainPID --value kavlo'; }
sim_boxes() { "$python" "$root/tools/kavlo-sim" boxes --sim "$sim_url" | "$python" -c 'import json, sys; print(len(json.load(sys.stdin)["boxes"]))'; }
conf_value() { g "sed -n 's/^$1=//p' /var/lib/kavlo/kavlo.conf" | tr -d '"'; }
printed_size() { g 'stat -c %s /run/boxvm/printed 2>/dev/null || echo 0'; }
# The printed bytes from offset FROM on, to FILE.
printed_since() { g "tail -c +$(($1 + 1)) /run/boxvm/printed" >"$2"; }
# Every queue of the box has one consumer at the broker (one rabbitmqctl
# call: each costs seconds on a loaded machine).
all_served() {
  "$root/scripts/broker.sh" ctl "$broker_dir" list_queues -q --no-table-headers name consumers 2>/dev/null |
    awk -v a="$box_queue" -v b="$drawer_queue" -v c="$printer_queue" \
      '($1 == a || $1 == b || $1 == c) && $2 == 1 {n++} END {exit n != 3}'
}
say() { printf '        %s\n' "$*" >&3; }

passed=0
failed=0
# step NAME FUNCTION: runs FUNCTION (in this shell: it may set what later
# steps use), prints "ok" or "FAILED" and, on failure, what it printed.
step() {
  local name=$1 out status=0 t0=$SECONDS
  shift
  "$@" >"$work/step.out" 2>&1 || status=$?
  out=$(cat "$work/step.out")
  if ((status == 0)); then
    printf 'ok      %s (%d s)\n' "$name" $((SECONDS - t0))
    passed=$((passed + 1))
  else
    printf 'FAILED  %s (%d s)\n' "$name" $((SECONDS - t0))
    [ -z "$out" ] || printf '%s\n' "$out" | tail -n 40 | sed 's/^/        | /'
    failed=$((failed + 1))
  fi
}
exec 3>&1

# ---------------------------------------------------------------- the walk
boot_id=""
s_boot() {
  wait_until "$boot_timeout_s" g 10 true || {
    echo "the guest's agent did not answer within ${boot_timeout_s}s; console:"
    tail -n 30 "$work/console.log"
    return 1
  }
  boot_id=$(g 'cat /proc/sys/kernel/random/boot_id')
  g 'systemctl is-system-running --wait' >/dev/null || true
  say "$(g 'uname -r; systemd-analyze time | head -n 1' | paste -sd' ')"
}

# The kernel's devices as a box sees them.
s_devices() {
  g 'set -e
    for u in printer drawer; do
      [ -n "$(cat /sys/kernel/config/usb_gadget/$u/UDC)" ] || { echo "gadget $u is not plugged in"; exit 1; }
    done
    for id in 04b8:0202 1a86:7584; do
      found=""
      for d in /sys/bus/usb/devices/*; do
        [ -f "$d/idVendor" ] || continue
        [ "$(cat $d/idVendor):$(cat $d/idProduct)" = "$id" ] && found=$d
      done
      [ -n "$found" ] || { echo "no USB device $id on the host side"; lsusb 2>/dev/null; exit 1; }
      echo "$id: $(basename $found), node /dev/bus/usb/$(printf %03d $(cat $found/busnum))/$(printf %03d $(cat $found/devnum))"
    done
    ls /sys/bus/usb/drivers/usblp | grep -q ":1.0" || { echo "usblp is bound to no printer interface"; exit 1; }
    echo "usblp: $(ls /sys/bus/usb/drivers/usblp | grep :1.0), $(ls /dev/usb/)"' | sed 's/^/devices: /' >&3
}

installed_version() { g 'dpkg-query -W -f="\${Status} \${Version}" kavlo' | sed -n 's/^install ok installed //p'; }
# As a fleet's box installs it: the repository's key in /etc/apt/keyrings,
# its sources line, apt-get install. The guest reaches no other repository
# (the image's Debian sources go), and the package's dependencies are in the
# image already.
s_install() {
  g 'mkdir -p /etc/apt/keyrings && rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*'
  g_put "$repo/public/kavlo-archive-keyring.gpg" /etc/apt/keyrings/kavlo.gpg
  g "set -e
    echo '$sources_line' >/etc/apt/sources.list.d/kavlo.list
    apt-get update -q
    apt-get install -y kavlo </dev/null 2>&1" >"$work/apt.log" ||
    { tail -n 20 "$work/apt.log"; return 1; }
  [ "$(installed_version)" = "$deb_version" ] || { echo "dpkg lists kavlo \"$(installed_version)\", not $deb_version"; return 1; }
  say "$sources_line"
}

s_waits_for_env() {
  local state
  state=$(g 'systemctl is-enabled kavlo; systemctl show -p ActiveState -p ConditionResult -p MainPID kavlo' | paste -sd' ')
  say "without .env: $state"
  [[ $state == "enabled "* ]] || { echo "the service is not enabled: $state"; return 1; }
  [[ $state == *ActiveState=inactive* && $state == *ConditionResult=no* ]] ||
    { echo "the service did not wait for .env: $state"; return 1; }
}

# The installer's steps 3 (a device the catalogue lacks) for the drawer, and
# the catalogue row, without a rule, of the unruled device of a later step.
s_peripherals() {
  g 'set -e
    cat=/etc/kavlo/allowed_peripherals.yaml
    sed -i "/^cashdrawers:/a\\  - {vidpid: \"1a86:7584\", name: BoxVM drawer, supported: yes}" $cat
    sed -i "/^receiptPrinters:/a\\  - {vidpid: \"0416:5011\", name: BoxVM unruled printer, supported: yes}" $cat
    grep -q 1a86:7584 $cat && grep -q 0416:5011 $cat
    echo "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"1a86\", ATTR{idProduct}==\"7584\", GROUP=\"kavlo\", MODE=\"0660\"" \
      >/etc/udev/rules.d/61-kavlo-local.rules
    udevadm control --reload && udevadm trigger && udevadm settle --timeout=30
    for id in 04b8:0202 1a86:7584; do
      for d in /sys/bus/usb/devices/*; do
        [ -f "$d/idVendor" ] || continue
        [ "$(cat $d/idVendor):$(cat $d/idProduct)" = "$id" ] || continue
        node=/dev/bus/usb/$(printf %03d $(cat $d/busnum))/$(printf %03d $(cat $d/devnum))
        mode=$(stat -c "%U:%G %a" $node)
        echo "$id $node $mode"
        [ "$mode" = "root:kavlo 660" ] || { echo "$id: node $node is $mode, not root:kavlo 660"; exit 1; }
      done
    done' | sed 's/^/nodes: /' >&3
}

s_starts() {
  local env pid status
  env="$(g 'sed -n "s/^KAVLO_CORE_API_URL=.*/&/p" /usr/share/kavlo/env.example')"
  [ -n "$env" ] || { echo "env.example has no KAVLO_CORE_API_URL line"; return 1; }
  # docs/operating.md's step 2, then the walk's intervals; and the drop-in that shortens RestartSec.
  g "set -e
    install -m 0640 -o root -g kavlo /usr/share/kavlo/env.example /var/lib/kavlo/.env
    sed -i 's|^KAVLO_CORE_API_URL=.*|KAVLO_CORE_API_URL=http://10.0.2.100:8000|' /var/lib/kavlo/.env
    printf '%s\n' '$walk_env' >>/var/lib/kavlo/.env
    mkdir -p /etc/systemd/system/kavlo.service.d
    printf '[Service]\nRestartSec=${walk_restart_sec}s\n' >/etc/systemd/system/kavlo.service.d/box-vm.conf
    systemctl daemon-reload
    systemctl start kavlo"
  # The main process is systemd's fork, root with every capability, until it
  # has dropped them and run the daemon: its credentials count from then.
  running() { pid=$(main_pid); [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$(g "readlink /proc/$pid/exe")" = /usr/sbin/kavlo ]; }
  wait_until "$start_timeout_s" running || { echo "no main process running /usr/sbin/kavlo"; g 'systemctl status kavlo --no-pager -n 20'; return 1; }
  status=$(g "grep -E '^(Uid|Gid|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):' /proc/$pid/status")
  say "$(printf '%s' "$status" | tr -s '\t ' ' ' | paste -sd' ')"
  local kavlo_uid
  kavlo_uid=$(g 'id -u kavlo')
  [[ $(grep '^Uid:' <<<"$status" | awk '{print $2}') == "$kavlo_uid" ]] || { echo "not running as kavlo ($kavlo_uid)"; return 1; }
  grep -q '^CapEff:[[:space:]]*0000000000000000$' <<<"$status" || { echo "CapEff is not 0"; return 1; }
}

code=""
box_id=""
box_queue=""
drawer_queue=""
printer_queue=""
printed_at=0
s_receipt() {
  local size
  # The 47 bytes of a nine-character code: wait for the cut at its end.
  receipt_done() { g 'grep -q "Activation Code" /run/boxvm/printed && tail -c 3 /run/boxvm/printed | od -An -tx1 | grep -q "0a 1b 69"'; }
  wait_until "$start_timeout_s" receipt_done ||
    { echo "no activation receipt within ${start_timeout_s}s"; g 'journalctl -u kavlo -n 30 --no-pager'; return 1; }
  code=$(conf_value KAVLO_ACTIVATION_CODE)
  [ -n "$code" ] || { echo "kavlo.conf holds no activation code"; return 1; }
  # As the daemon's ESC/POS pieces make it: ESC @, ESC d 5, GS ! 0x10,
  # "Activation Code", ESC d 1, GS ! 0x30, the code, ESC d 1, ESC d 8, LF ESC i.
  printf '\x1b@\x1bd\x05\x1d!\x10Activation Code\x1bd\x01\x1d!\x30%s\x1bd\x01\x1bd\x08\n\x1bi' "$code" >"$work/receipt.expected"
  printed_since 0 "$work/receipt.got"
  size=$(stat -c %s "$work/receipt.got")
  say "receipt: $size bytes, code $code"
  cmp "$work/receipt.expected" "$work/receipt.got" ||
    { echo "the receipt differs:"; od -c "$work/receipt.got" | head -n 10; return 1; }
  printed_at=$size
}

s_enrol() {
  "$python" "$root/tools/kavlo-sim" approve "$code" --sim "$sim_url" >/dev/null ||
    { echo "the simulator did not take the code $code"; return 1; }
  has_token() { [ -n "$(conf_value KAVLO_TOKEN)" ]; }
  wait_until "$enrol_timeout_s" has_token || { echo "no token in kavlo.conf within ${enrol_timeout_s}s"; return 1; }
  box_id=$(conf_value KAVLO_KAVLO_ID)
  box_queue=$box_id-kavlo
  drawer_queue=$box_id-1a86-7584
  printer_queue=$box_id-04b8-0202
  wait_until "$enrol_timeout_s" all_served ||
    { echo "not every queue served within ${enrol_timeout_s}s"; g 'journalctl -u kavlo -o cat --no-pager | grep "Open queue"'; return 1; }
  say "queues: $box_queue $drawer_queue $printer_queue"
}

s_version() {
  local reply
  reply=$(ask "$box_queue" version; printf .)
  [ "${reply%.}" = "v$version"$'\n' ] || { printf 'reply %q, not v%s\\n\n' "${reply%.}" "$version"; return 1; }
}

# Scripts the drawer's state and waits until the byte it has queued for the
# next status read is of that state (it withdraws a stale one every 0.2 s).
script_drawer() { # open|closed
  g "echo $1 >/run/boxvm/drawer-status"
  offered() { [ "$(g 'cat /run/boxvm/drawer-status.offered')" = "$1" ]; }
  wait_until "$drawer_offer_timeout_s" offered "$1" || { echo "the drawer still offers \"$(g 'cat /run/boxvm/drawer-status.offered')\", not $1"; return 1; }
}
s_drawer() {
  local reply
  g ': >/run/boxvm/drawer-out'
  script_drawer closed || return 1
  reply=$(ask "$drawer_queue" status) || return 1
  [ "$reply" = closed ] || { echo "status: \"$reply\", not closed"; return 1; }
  script_drawer open || return 1
  reply=$(ask "$drawer_queue" status) || return 1
  [ "$reply" = open ] || { echo "status after scripting open: \"$reply\", not open"; return 1; }
  reply=$(ask "$drawer_queue" open) || return 1
  [ "$reply" = OK ] || { echo "open: \"$reply\", not OK"; return 1; }
  got_command() { [ "$(g 'od -An -tx1 /run/boxvm/drawer-out' | tr -d ' \n')" = 5e4848 ]; }
  wait_until "$request_timeout_s" got_command ||
    { echo "the drawer received $(g 'od -An -tx1 /run/boxvm/drawer-out'), not 5e 48 48"; return 1; }
  script_drawer closed || return 1
  say "status closed, open after scripting it; open wrote 5e 48 48"
}

# SIZE random bytes to FILE, none of them 0x10 (each made 0x11): a printer
# takes 10 04 n in its stream as a question (the tap does), so a job that is
# to arrive byte for byte must not hold one.
test_job() { # SIZE FILE
  head -c "$1" /dev/urandom | tr '\020' '\021' >"$2"
}

# A print job of SIZE bytes, answered OK and arriving whole at the paper.
print_job() { # SIZE
  local reply
  test_job "$1" "$work/job.bin"
  reply=$(ask "$printer_queue" --file "$work/job.bin") || return 1
  [ "$reply" = OK ] || { echo "print: \"$reply\", not OK"; return 1; }
  job_arrived() { [ "$(printed_size)" -ge $((printed_at + $1)) ]; }
  wait_until "$paper_timeout_s" job_arrived "$1" || { echo "only $(($(printed_size) - printed_at)) of $1 bytes reached the paper"; return 1; }
  printed_since "$printed_at" "$work/job.got"
  cmp "$work/job.bin" "$work/job.got" || return 1
  printed_at=$((printed_at + $1))
}
# 4000 bytes, not 4096: the kernel's printer function hands a received
# request to its reader when the request's 8 KiB are full or a short packet
# ends the transfer, and the host sends no zero-length packet after a
# transfer that is a multiple of the 512-byte packet; such a job would wait
# in the gadget until the next one.
# Whether the kernel's printer driver holds the printer's interface.
usblp_bound() { g 'ls /sys/bus/usb/drivers/usblp' | grep -q ':1\.0$'; }
# After the job the interface stays the daemon's: handing it back to usblp
# after every job made the kernel probe the printer anew each time.
# Its "OK" came once the printer answered the process-ID question after the
# job: the printer confirms jobs.
s_print() {
  print_job 4000 || return 1
  ! usblp_bound || { echo "usblp holds the printer the daemon serves"; return 1; }
  g 'journalctl -u kavlo -o cat --no-pager' | grep -q '\[printer\] confirms each job' ||
    { echo "the daemon does not take the printer for one that confirms its jobs"; return 1; }
}

# The printer's state as the tap plays it (printer-tap.py names them),
# waited for until the tap has it in force.
printer_state() { # STATE
  g "echo $1 >/run/boxvm/printer-state"
  state_in_force() { [ "$(g 'cut -d" " -f1 /run/boxvm/printer-state.applied')" = "$1" ]; }
  wait_until "$printer_state_timeout_s" state_in_force "$1" ||
    { echo "the printer tap has \"$(g 'cat /run/boxvm/printer-state.applied')\" in force, not $1"; return 1; }
}
journal_lines() { g 'journalctl -u kavlo -o cat --no-pager | wc -l'; }
# The daemon's lines after the first N.
journal_after() { g "journalctl -u kavlo -o cat --no-pager | tail -n +$(($1 + 1))"; }
# Waits until one of the daemon's lines after the first N holds TEXT, and
# prints it.
journal_line() { # N TEXT
  local found
  logged() { found=$(journal_after "$1" | grep -F -m 1 -e "$2"); }
  wait_until "$journal_timeout_s" logged "$1" "$2" || return 1
  printf '%s\n' "$found"
}

# The printer cannot print, and says so on its port status, in its answers to
# DLE EOT, or both: the job gets the failure reply (an empty body), no byte of
# it reaches the paper, and the journal says why. The printer is ready again
# after it, whatever the outcome.
s_printer_cannot_print() {
  local status=0
  refused_in_each_state || status=$?
  printer_state ready || status=1
  return "$status"
}
refused_in_each_state() {
  local case state condition before reply text
  for case in "paper-end:paper out" "paper-end-escpos:paper out" "paper-end-port:paper out" \
    "cover-open:cover open"; do
    state=${case%%:*} condition=${case#*:}
    printer_state "$state" || return 1
    before=$(journal_lines)
    test_job 2000 "$work/refused.bin"
    reply=$(ask "$printer_queue" --file "$work/refused.bin") || { echo "$state: no reply"; return 1; }
    [ -z "$reply" ] || { echo "$state: reply \"$reply\", not the failure reply"; return 1; }
    text="Request on queue $printer_queue failed: printer 04b8:0202 reports $condition; nothing of the job was sent"
    journal_line "$before" "$text" >/dev/null ||
      { echo "$state: no line \"$text\"; the daemon's lines since the request:"; journal_after "$before" | tail -n 10; return 1; }
    [ "$(printed_size)" = "$printed_at" ] ||
      { echo "$state: $(($(printed_size) - printed_at)) bytes reached the paper"; return 1; }
    say "$(g 'cat /run/boxvm/printer-state.applied'): failure reply, \"reports $condition; nothing of the job was sent\", nothing printed"
  done
}

# Ready again, it prints; silent to DLE EOT (its state unknown), it prints as
# before the state was asked.
s_printer_ready_again() {
  printer_state ready || return 1
  print_job 4000 || return 1
  printer_state silent || return 1
  print_job 4000 || { printer_state ready; return 1; }
  printer_state ready
}

# The printer stops taking data in the middle of a job of 65000 bytes (as one
# whose buffer is full while it waits for paper): the daemon's write fails at
# its bound (10 s and 1 s per 4096 bytes), the job gets the failure reply
# and is not sent again; what the printer took prints once, when it reads
# again, and the next job prints right after it.
s_printer_stalls() {
  local big=65000 before t0 elapsed_ms reply status=0 line taken bound_ms
  test_job $big "$work/stall.bin"
  before=$(journal_lines)
  g "echo $stall_read_bytes >/run/boxvm/printer-hold"
  t0=$(date +%s%N)
  reply=$(ask "$printer_queue" --file "$work/stall.bin") || status=$?
  elapsed_ms=$((($(date +%s%N) - t0) / 1000000))
  g 'rm -f /run/boxvm/printer-hold'
  ((status == 0)) || { echo "no reply within ${request_timeout_s}s (exit $status)"; return 1; }
  [ -z "$reply" ] || { echo "reply \"$reply\" after ${elapsed_ms} ms, not the failure reply"; return 1; }
  line=$(journal_line "$before" "Request on queue $printer_queue failed:") ||
    { echo "no line about the failure; the daemon's lines since the request:"; journal_after "$before" | tail -n 10; return 1; }
  say "after ${elapsed_ms} ms: ${line#*failed: }"
  [[ $line =~ \(([0-9]+)\ of\ $big\ bytes\ taken\ within\ ([0-9]+)\ ms\) ]] ||
    { echo "not a write that timed out with a part taken: $line"; return 1; }
  taken=${BASH_REMATCH[1]} bound_ms=${BASH_REMATCH[2]}
  ((bound_ms == 10000 + big * 1000 / 4096)) || { echo "the write's bound was $bound_ms ms, not 10 s and 1 s per 4096 bytes"; return 1; }
  ((taken >= stall_read_bytes)) || { echo "the daemon says $taken bytes were taken; the printer read $stall_read_bytes"; return 1; }
  ((elapsed_ms >= bound_ms && elapsed_ms <= bound_ms + stall_slack_s * 1000)) ||
    { echo "the failure reply came after ${elapsed_ms} ms, not within ${stall_slack_s} s after the write's bound of $bound_ms ms"; return 1; }
  took_arrived() { [ "$(printed_size)" -ge $((printed_at + taken)) ]; }
  wait_until "$paper_timeout_s" took_arrived ||
    { echo "only $(($(printed_size) - printed_at)) of the $taken bytes taken reached the paper"; return 1; }
  head -c "$taken" "$work/stall.bin" >"$work/stall.expected"
  printed_since "$printed_at" "$work/stall.got"
  cmp "$work/stall.expected" "$work/stall.got" ||
    { echo "the paper holds $(stat -c %s "$work/stall.got") bytes since the job, not the $taken it took"; return 1; }
  printed_at=$((printed_at + taken))
  # Exactly the next job after them (print_job compares all since): nothing
  # of the failed job came again.
  print_job 4000 || return 1
  figures+=("a $big-byte job on a printer that stopped reading after $taken bytes: failure reply after ${elapsed_ms} ms on this machine (the write's bound $bound_ms ms)")
}

s_journal() {
  local n
  n=$(g 'journalctl -u kavlo -o cat --no-pager | grep -c -e "Open queue" -e cashdrawer-status || true')
  ((n >= 4)) || { echo "journalctl -u kavlo shows $n of the daemon's queue and drawer lines"; g 'journalctl -u kavlo -n 20 --no-pager'; return 1; }
  say "journalctl -u kavlo: $(g 'journalctl -u kavlo -o cat --no-pager | wc -l') lines"
}

s_unplug() {
  g 'echo "" >/sys/kernel/config/usb_gadget/drawer/UDC'
  is_unavailable() { [ "$(peripheral_status "BoxVM drawer")" = UNAVAILABLE ]; }
  wait_until "$usb_change_timeout_s" is_unavailable ||
    { echo "the simulator's record is \"$(peripheral_status "BoxVM drawer")\", not UNAVAILABLE"; return 1; }
  say "unplugged: record UNAVAILABLE, drawer queue consumers: $(consumers "$drawer_queue")"
}

s_replug() {
  g 'echo dummy_udc.1 >/sys/kernel/config/usb_gadget/drawer/UDC'
  is_back() { [ "$(peripheral_status "BoxVM drawer")" != UNAVAILABLE ] && [ "$(consumers "$drawer_queue")" = 1 ]; }
  wait_until "$usb_change_timeout_s" is_back ||
    { echo "record \"$(peripheral_status "BoxVM drawer")\", consumers \"$(consumers "$drawer_queue")\""; return 1; }
  local reply
  script_drawer closed || return 1
  reply=$(ask "$drawer_queue" status) || return 1
  [ "$reply" = closed ] || { echo "status after replug: \"$reply\""; return 1; }
  say "replugged: record $(peripheral_status "BoxVM drawer"), one consumer, status $reply"
}

s_unruled() {
  local pid restarts before lines
  pid=$(main_pid)
  restarts=$(g 'systemctl show -p NRestarts --value kavlo')
  before=$(g 'journalctl -u kavlo -o cat --no-pager | wc -l')
  g 'echo dummy_udc.2 >/sys/kernel/config/usb_gadget/other/UDC; udevadm settle --timeout=30'
  say "unruled node: $(g 'for d in /sys/bus/usb/devices/*; do [ "$(cat $d/idVendor 2>/dev/null)" = 0416 ] && stat -c "%n %U:%G %a" /dev/bus/usb/$(printf %03d $(cat $d/busnum))/$(printf %03d $(cat $d/devnum)); done')"
  sleep "$unruled_watch_s"
  lines=$(g "journalctl -u kavlo -o cat --no-pager | tail -n +$((before + 1))")
  printf '%s\n' "$lines" | grep -i -e 0416 -e 5011 -e denied -e permission -e error | sort | uniq -c | head -n 8 |
    sed 's/^/log: /' >&3 || true
  local now_pid now_restarts
  now_pid=$(main_pid)
  now_restarts=$(g 'systemctl show -p NRestarts --value kavlo')
  g 'echo "" >/sys/kernel/config/usb_gadget/other/UDC'
  if [ "$now_pid" != "$pid" ] || [ "$now_restarts" != "$restarts" ]; then
    echo "the daemon did not stay up: main pid $pid -> $now_pid, restarts $restarts -> $now_restarts"
    g "journalctl -u kavlo --no-pager | tail -n 15"
    return 1
  fi
  printf '%s\n' "$lines" | grep -q -i -e 0416 -e 5011 ||
    { echo "no log line about 0416:5011 within ${unruled_watch_s}s"; return 1; }
  s_version || return 1
  local reply
  reply=$(ask "$drawer_queue" status) || return 1
  [ "$reply" = closed ] || { echo "drawer status \"$reply\""; return 1; }
  all_served || { echo "not every queue served"; return 1; }
}

s_kill() {
  local pid token reply_file=$work/kill.reply status=0 new_pid
  pid=$(main_pid)
  token=$(conf_value KAVLO_TOKEN)
  g 'systemctl kill -s KILL kavlo'
  # A request sent while the daemon is down.
  ask "$box_queue" version >"$reply_file" 2>"$work/kill.err" &
  local ask_pid=$!
  restarted() { new_pid=$(main_pid); [ -n "$new_pid" ] && [ "$new_pid" != 0 ] && [ "$new_pid" != "$pid" ]; }
  wait_until "$restart_timeout_s" restarted || { echo "systemd did not start the service again"; g 'systemctl status kavlo --no-pager -n 10'; return 1; }
  wait "$ask_pid" || status=$?
  [ "$(cat "$reply_file")" = "v$version" ] ||
    { echo "the request sent meanwhile: exit $status, reply \"$(cat "$reply_file")\" $(cat "$work/kill.err")"; return 1; }
  [ "$(conf_value KAVLO_TOKEN)" = "$token" ] || { echo "the token changed: the enrolment was not kept"; return 1; }
  [ "$(printed_size)" = "$printed_at" ] || { echo "something was printed again (a new activation receipt?)"; return 1; }
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served again"; return 1; }
  say "pid $pid -> $new_pid, token kept, the request sent meanwhile answered"
}

# The daemon has taken a job from the printer's queue and not yet answered it.
in_flight() {
  "$root/scripts/broker.sh" ctl "$broker_dir" list_queues -q --no-table-headers name messages_unacknowledged 2>/dev/null |
    awk -v q="$printer_queue" '$1 == q && $2 == 1 {found = 1} END {exit !found}'
}
s_stop_during_print() {
  local ask_pid status=0 state result t0 held_ms
  g 'touch /run/boxvm/printer-hold'
  # Larger than the gadget's queue (one 8 KiB request) so that it waits on
  # the held reads; not a multiple of 512 (see s_print). The hold must end
  # within the write's bound, 10 s and 1 s per 4096 bytes from the write's
  # start (41.7 s for this job). The hold's end is known only from the
  # request, since the job is seen taken through the broker's command line,
  # whose every call took seconds beside the other suites (a hold of 65000
  # bytes ended 26.9 s after its request, at its bound of 25.9 s); after the
  # stop the job must still print within the daemon's wait (15 s).
  local big=130000 bound_ms
  bound_ms=$((10000 + big * 1000 / 4096))
  test_job $big "$work/big.bin"
  t0=$(date +%s%N)
  ask "$printer_queue" --file "$work/big.bin" >"$work/big.reply" 2>"$work/big.err" &
  ask_pid=$!
  wait_until "$request_timeout_s" in_flight || { echo "the daemon did not take the job"; g 'rm -f /run/boxvm/printer-hold'; return 1; }
  g 'systemctl stop --no-block kavlo'
  sleep "$hold_s"
  state=$(g 'systemctl show -p ActiveState --value kavlo')
  held_ms=$((($(date +%s%N) - t0) / 1000000))
  g 'rm -f /run/boxvm/printer-hold'
  say "with the job held for ${hold_s}s after the stop (${held_ms} ms after the request): $state"
  stopped() { [ "$(g 'systemctl show -p ActiveState --value kavlo')" = inactive ]; }
  wait_until "$stop_timeout_s" stopped || { echo "the service did not stop within ${stop_timeout_s}s"; return 1; }
  wait "$ask_pid" || status=$?
  result=$(g 'systemctl show -p Result -p ExecMainStatus kavlo' | paste -sd' ')
  say "after stop: $result; reply \"$(cat "$work/big.reply")\""
  [ "$state" = deactivating ] || { echo "the service was $state while the job was held, not deactivating"; return 1; }
  ((held_ms < bound_ms)) || { echo "the job was held ${held_ms} ms after its request, past the write's bound of ${bound_ms} ms: this machine took too long to see the job taken"; return 1; }
  [ "$(cat "$work/big.reply")" = OK ] || { echo "the job's reply: exit $status, \"$(cat "$work/big.reply")\" $(cat "$work/big.err")"; return 1; }
  big_arrived() { [ "$(printed_size)" -ge $((printed_at + big)) ]; }
  wait_until "$paper_timeout_s" big_arrived || { echo "only $(($(printed_size) - printed_at)) of $big bytes reached the paper"; return 1; }
  printed_since "$printed_at" "$work/big.got"
  cmp "$work/big.bin" "$work/big.got" || return 1
  printed_at=$((printed_at + big))
  [[ $result == *"Result=success"* && $result == *"ExecMainStatus=0"* ]] || { echo "the daemon did not end cleanly: $result"; return 1; }
  # The daemon gone, the kernel has its printer driver back.
  wait_until 10 usblp_bound || { echo "usblp is not bound to the printer after the stop"; return 1; }
  say "after stop: usblp bound again ($(g 'ls /dev/usb' | paste -sd' '))"
}

s_start_again() {
  g 'systemctl start kavlo'
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served after start"; return 1; }
}

# The drawer goes while the daemon is stopped: the next daemon tells the back
# end, and its queue answers "open" at once without carrying it out later.
s_gone_while_stopped() {
  local reply
  g 'echo "" >/sys/kernel/config/usb_gadget/drawer/UDC'
  s_start_again || return 1
  is_unavailable() { [ "$(peripheral_status "BoxVM drawer")" = UNAVAILABLE ]; }
  wait_until "$usb_change_timeout_s" is_unavailable ||
    { echo "the simulator's record is \"$(peripheral_status "BoxVM drawer")\", not UNAVAILABLE"; return 1; }
  reply=$(ask "$drawer_queue" open) || true
  [ -z "$reply" ] || { echo "\"open\" for the absent drawer: \"$reply\""; return 1; }
  say "started without the drawer: record UNAVAILABLE, \"open\" answered with the failure reply"
  s_replug
}

# An apt run as a fleet's tools make it, unattended: standard input closed,
# in a unit of its own (the agent's command returns at once), while the
# printer holds a job. When the package's scripts stop the daemon, an
# ExecStop= of the walk's drop-in (scripts/box-vm/stop-hold.sh) holds the
# stop until the daemon has taken the job, which it does while the stop
# waits; the printer's reads are held hold_s longer. Then the job has printed once and its "OK" reached the till; the
# box is the same box ("kavlo.conf" unchanged, one box at the back end); the
# operator's catalogue is as they edited it, no copy of the packaged one
# beside it; a new daemon runs VERSION and serves every queue; the status
# page answers.
version_change_during_print() { # VERSION COMMANDS
  local want=$1 conf pid0 big=400000 ask_pid status=0 rc t_done new_pid boxes boxes0 t0 held_s
  conf=$(g 'sha256sum /var/lib/kavlo/kavlo.conf')
  boxes0=$(sim_boxes)
  pid0=$(main_pid)
  printf '%s\n' "$2" >"$work/apt-run.sh"
  g_put "$work/apt-run.sh" /root/apt-run.sh
  g_put "$guest_files/stop-hold.sh" /usr/local/sbin/boxvm-stop-hold
  g 'chmod 0755 /usr/local/sbin/boxvm-stop-hold
    mkdir -p /etc/systemd/system/kavlo.service.d
    printf "[Service]\nExecStop=+/usr/local/sbin/boxvm-stop-hold\n" >/etc/systemd/system/kavlo.service.d/box-vm-stop-hold.conf
    systemctl daemon-reload
    rm -f /root/apt.rc /root/apt.log /run/boxvm/stop-waiting /run/boxvm/job-taken
    touch /run/boxvm/printer-hold /run/boxvm/hold-stop'
  t0=$SECONDS
  g "systemd-run --quiet --collect --unit=boxvm-apt-\$(date +%s) sh -c 'sh -e /root/apt-run.sh </dev/null >/root/apt.log 2>&1; echo \$? >/root/apt.rc'"
  stop_waiting() { g 'test -e /run/boxvm/stop-waiting'; }
  wait_until "$apt_timeout_s" stop_waiting ||
    { g 'rm -f /run/boxvm/printer-hold /run/boxvm/hold-stop'; echo "the daemon was not stopped during the run within ${apt_timeout_s}s"; g 'tail -n 20 /root/apt.log'; return 1; }
  test_job $big "$work/apt-job.bin"
  # Its reply comes after the daemon's stop: beyond one request's bound.
  "$python" "$root/tools/kavlo-request" --url "$broker_url" --timeout "$apt_timeout_s" "$printer_queue" \
    --file "$work/apt-job.bin" >"$work/apt-job.reply" 2>"$work/apt-job.err" &
  ask_pid=$!
  wait_until "$request_timeout_s" in_flight ||
    { g 'rm -f /run/boxvm/printer-hold; touch /run/boxvm/job-taken'; echo "the stopping daemon did not take the job"; return 1; }
  g 'touch /run/boxvm/job-taken'
  sleep "$hold_s"
  g 'rm -f /run/boxvm/printer-hold'
  held_s=$((SECONDS - t0))
  apt_done() { g 'test -s /root/apt.rc'; }
  wait_until "$apt_timeout_s" apt_done || { echo "apt did not end within ${apt_timeout_s}s"; g 'tail -n 20 /root/apt.log'; return 1; }
  t_done=$SECONDS
  rc=$(g 'cat /root/apt.rc')
  g 'cat /root/apt.log' >"$work/apt-run.log"
  [ "$rc" = 0 ] || { echo "apt ended with status $rc:"; tail -n 20 "$work/apt-run.log"; return 1; }
  wait "$ask_pid" || status=$?
  [ "$(cat "$work/apt-job.reply")" = OK ] ||
    { echo "the held job's reply: exit $status, \"$(cat "$work/apt-job.reply")\" $(cat "$work/apt-job.err")"; return 1; }
  apt_job_arrived() { [ "$(printed_size)" -ge $((printed_at + big)) ]; }
  wait_until "$paper_timeout_s" apt_job_arrived || { echo "only $(($(printed_size) - printed_at)) of $big bytes reached the paper"; return 1; }
  printed_since "$printed_at" "$work/apt-job.got"
  cmp "$work/apt-job.bin" "$work/apt-job.got" || { echo "the paper holds other than the job once"; return 1; }
  printed_at=$((printed_at + big))
  [ "$(installed_version)" = "$want" ] || { echo "dpkg lists kavlo \"$(installed_version)\", not $want"; return 1; }
  [ "$(g 'sha256sum /var/lib/kavlo/kavlo.conf')" = "$conf" ] || { echo "kavlo.conf changed"; return 1; }
  boxes=$(sim_boxes)
  [ "$boxes" = "$boxes0" ] || { echo "the back end has $boxes boxes, not $boxes0: the box enrolled again"; return 1; }
  g 'grep -q 1a86:7584 /etc/kavlo/allowed_peripherals.yaml' || { echo "the operator's catalogue lost its drawer row"; return 1; }
  [ -z "$(g 'ls /etc/kavlo | grep -F .dpkg-' || true)" ] || { echo "dpkg left copies beside the catalogue: $(g 'ls /etc/kavlo')"; return 1; }
  new_pid=$(main_pid)
  [ "$new_pid" != "$pid0" ] || { echo "the daemon was not restarted (pid $pid0)"; return 1; }
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served after the change"; return 1; }
  say "status 0; the daemon stopped while the printer held the job (released ${held_s} s after the run's start): \"OK\", printed once; pid $pid0 -> $new_pid; served again $((SECONDS - t_done)) s after the run ended"
  g 'python3 -c "import urllib.request; urllib.request.urlopen(\"http://127.0.0.1:8080/\", timeout=10).read()"' ||
    { echo "the status page does not answer"; return 1; }
  s_version
}

s_upgrade() {
  "$root/scripts/apt-repo.sh" add --gnupghome "$gpg_home" --url "$repo_url" "$repo" "$next_deb" >>"$work/repo.log" 2>&1 ||
    { tail -n 20 "$work/repo.log"; return 1; }
  version_change_during_print "$next_version" 'apt-get update -q
apt-get install -y kavlo'
}

# Back to the first version by an apt pin (a priority over 1000 lets apt
# downgrade; -y asks for --allow-downgrades as well).
s_downgrade() {
  version_change_during_print "$deb_version" "printf 'Package: kavlo\\nPin: version $deb_version\\nPin-Priority: 1001\\n' >/etc/apt/preferences.d/kavlo
apt-get install -y --allow-downgrades kavlo"
}

# The pin gone, unattended-upgrades, allowed our repository's origin,
# installs the newer version by itself (run at once rather than by its timer).
s_unattended() {
  version_change_during_print "$next_version" "rm -f /etc/apt/preferences.d/kavlo
printf 'Unattended-Upgrade::Origins-Pattern { \"origin=kavlo,label=kavlo\"; };\\n' >/etc/apt/apt.conf.d/51kavlo-upgrades
apt-get update -q
unattended-upgrade -v"
}

# Puppet's run of the module's example (packaging/puppet/kavlo/examples/box.pp)
# with the walk's settings as facts; its exit status as
# --detailed-exitcodes gives it (0 nothing changed, 2 changes, else failed).
puppet_command() { # [VERSION]
  echo "FACTER_kavlo_core_api_url=http://10.0.2.100:8000 FACTER_kavlo_repo_location=$repo_url \\
    FACTER_kavlo_repo_key=/root/kavlo-archive-keyring.gpg FACTER_kavlo_catalogue=/root/catalogue.yaml \\
    FACTER_kavlo_usb_devices=1a86:7584 FACTER_kavlo_version=${1:-installed} \\
    FACTER_kavlo_check_interval_ms=3000 FACTER_kavlo_usb_poll_ms=1000 FACTER_kavlo_retry_delay_ms=1000 \\
    puppet apply --detailed-exitcodes --modulepath /root/puppet:/usr/share/puppet/modules \\
    /root/puppet/kavlo/examples/box.pp"
}

# A fresh box as a fleet makes one: kavlo purged (its enrolment with it), the
# repository's source and key, the local udev rule and the upgrade settings
# gone. Puppet, given the operator's catalogue, sets up the repository,
# installs the package, writes .env, the catalogue and the udev rule, and
# starts the service: the box prints its activation code, is approved and
# serves. A second run changes nothing and restarts nothing.
# Puppet's run N at the first version, which must end with STATUS; its
# output is kept as puppet-N.log.
puppet_run() { # N STATUS
  local rc=0
  g 600 "$(puppet_command "$deb_version") >/root/puppet.log 2>&1" || rc=$?
  g 'cat /root/puppet.log' >"$work/puppet-$1.log"
  [ "$rc" = "$2" ] || { echo "Puppet's run $1 ended with status $rc, not $2:"; tail -n 30 "$work/puppet-$1.log"; return 1; }
}
s_puppet_fresh() {
  local pid
  g 'cat /etc/kavlo/allowed_peripherals.yaml' >"$work/catalogue.yaml"
  g 'set -e
    apt-get purge -y kavlo </dev/null
    rm -f /etc/apt/sources.list.d/kavlo.list /etc/apt/keyrings/kavlo.gpg /etc/apt/apt.conf.d/51kavlo-upgrades \
      /etc/udev/rules.d/61-kavlo-local.rules
    rm -rf /root/puppet && mkdir -p /root/puppet' >"$work/purge.log" 2>&1 || { tail -n 20 "$work/purge.log"; return 1; }
  tar -C "$root/packaging/puppet" -cf "$work/puppet.tar" kavlo
  g_put "$work/puppet.tar" /root/puppet.tar
  g 'tar -C /root/puppet -xf /root/puppet.tar'
  g_put "$work/catalogue.yaml" /root/catalogue.yaml
  g_put "$repo/public/kavlo-archive-keyring.gpg" /root/kavlo-archive-keyring.gpg
  printed_at=$(printed_size)
  puppet_run 1 2 || return 1
  [ "$(installed_version)" = "$deb_version" ] || { echo "dpkg lists kavlo \"$(installed_version)\", not $deb_version"; return 1; }
  new_receipt() { g "tail -c +$((printed_at + 1)) /run/boxvm/printed | grep -q 'Activation Code'"; }
  wait_until "$start_timeout_s" new_receipt || { echo "no activation receipt after the run"; g 'journalctl -u kavlo -n 20 --no-pager'; return 1; }
  has_code() { code=$(conf_value KAVLO_ACTIVATION_CODE); [ -n "$code" ]; }
  wait_until "$start_timeout_s" has_code || { echo "kavlo.conf holds no activation code"; return 1; }
  # The receipt's whole 47 bytes, then the rest of the walk counts from there.
  receipt_whole() { [ "$(printed_size)" -ge $((printed_at + 47)) ]; }
  wait_until "$paper_timeout_s" receipt_whole || { echo "the receipt did not reach the paper whole"; return 1; }
  printed_at=$(printed_size)
  s_enrol || return 1
  pid=$(main_pid)
  puppet_run 2 0 || return 1
  [ "$(main_pid)" = "$pid" ] || { echo "the second run restarted the service"; return 1; }
  say "first run: $(grep -c '/Stage\[' "$work/puppet-1.log") resources changed, enrolled as $box_queue; second run: nothing changed, pid $pid kept"
}

# Puppet upgrades the box (the version it is given: the repository's latest)
# during a held print job, as apt did.
s_puppet_upgrade() {
  version_change_during_print "$next_version" "$(puppet_command latest) || [ \$? = 2 ]"
}

# dpkg killed while it unpacks the first version over the installed one
# (scripts/box-vm/dpkg-killed.py: SIGKILL once the daemon's new binary is
# being written): the daemon goes on serving from the binary it runs (the
# package restarts it only once configured). Then the operator's way back:
# `dpkg --configure -a` mends what was unpacked and not configured; a
# package dpkg left half-installed ("reinstreq": its files part old, part
# new) it cannot configure, and `apt-get install --reinstall kavlo` puts
# it in place again. After it the box is installed, enrolled and serving.
s_dpkg_killed() {
  local pid conf state out rc=0
  pid=$(main_pid)
  conf=$(g 'sha256sum /var/lib/kavlo/kavlo.conf')
  g_put "$deb" /root/kavlo-first.deb
  g_put "$guest_files/dpkg-killed.py" /root/dpkg-killed.py
  out=$(g 'python3 /root/dpkg-killed.py /root/kavlo-first.deb /usr/sbin/kavlo') || { printf '%s\n' "$out"; return 1; }
  state=$(g 'dpkg-query -W -f="\${Status} \${Version}" kavlo')
  say "dpkg killed during the unpack: $state"
  [ "$(main_pid)" = "$pid" ] || { echo "the daemon did not go on running (pid $pid -> $(main_pid))"; return 1; }
  s_version || { echo "the daemon does not answer after dpkg was killed"; return 1; }
  g 'dpkg --configure -a </dev/null' >"$work/dpkg-configure.log" 2>&1 || rc=$?
  state=$(g 'dpkg-query -W -f="\${Status} \${Version}" kavlo')
  say "dpkg --configure -a: status $rc, $state; $(tail -n 2 "$work/dpkg-configure.log" | paste -sd' ')"
  if [[ $state == *reinstreq* ]]; then
    g 'apt-get install -y --reinstall kavlo </dev/null' >"$work/dpkg-apt.log" 2>&1 ||
      { echo "apt-get install --reinstall kavlo did not mend it:"; tail -n 20 "$work/dpkg-apt.log"; return 1; }
    state=$(g 'dpkg-query -W -f="\${Status} \${Version}" kavlo')
    say "apt-get install --reinstall kavlo: $state"
  fi
  [[ $state == "install ok installed "* ]] || { echo "kavlo is not installed: $state"; return 1; }
  [ "$(g 'sha256sum /var/lib/kavlo/kavlo.conf')" = "$conf" ] || { echo "kavlo.conf changed"; return 1; }
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served after the mending"; return 1; }
  s_version
}

s_reboot() {
  local token new_boot
  token=$(conf_value KAVLO_TOKEN)
  g 'systemctl reboot --no-block' || true
  rebooted() { new_boot=$(g 10 'cat /proc/sys/kernel/random/boot_id') && [ "$new_boot" != "$boot_id" ]; }
  wait_until "$boot_timeout_s" rebooted || { echo "the guest did not come back within ${boot_timeout_s}s"; tail -n 20 "$work/console.log"; return 1; }
  boot_id=$new_boot
  printed_at=0  # the paper is in /run
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served after the reboot"; g 'journalctl -b -u kavlo --no-pager -n 20'; return 1; }
  [ "$(conf_value KAVLO_TOKEN)" = "$token" ] || { echo "the token changed over the reboot"; return 1; }
  [ "$(printed_size)" = 0 ] || { echo "the box printed again after the reboot (a new activation receipt?)"; return 1; }
  s_version || return 1
  say "back after $(g 'cut -d" " -f1 /proc/uptime') s of uptime, enrolled and serving"
}

exposure=""
s_security() {
  local out
  out=$(g 'systemd-analyze security kavlo --no-pager 2>&1 | tail -n 1')
  exposure=$(sed -n 's/.*Overall exposure level for kavlo.service: \([0-9.]* [A-Z]*\).*/\1/p' <<<"$out")
  [ -n "$exposure" ] || { echo "no exposure figure: $out"; return 1; }
  say "exposure $exposure"
}

# Figures on the real kernel, with the daemon's default intervals: its
# wake-ups and CPU over an idle span with both devices attached, its memory,
# round trips of the drawer's status and a 4 KB print against "version", and,
# from the kernel's record of the printer's bus during those prints, what
# asking the printer's state before and after each job costs.
figures=()
# One sample of the daemon: "PID PRIVATE_DIRTY_KB RSS_KB THREADS DESCRIPTORS".
daemon_sample() {
  g 'pid=$(systemctl show -p MainPID --value kavlo)
    echo "$pid $(awk "/^Private_Dirty:/ {d = \$2} /^Rss:/ {r = \$2} END {print d, r}" /proc/$pid/smaps_rollup) $(ls /proc/$pid/task | wc -l) $(ls /proc/$pid/fd | wc -l)"'
}
# Wear for soak_minutes: rounds of "version", drawer "status" and a 4 KB
# print (each answered as it must be, the print arriving byte for byte),
# and every soak_fault_every samples the drawer unplugged and replugged or
# every connection of the broker closed, in turn. The daemon must stay the
# same process throughout; its memory is a figure, not a verdict.
s_soak() {
  local deadline=$((SECONDS + soak_minutes * 60)) next_sample=$SECONDS samples=0
  local rounds=0 replugs=0 drops=0 pid0 sample pid dirty rss threads fds reply
  local min_dirty="" max_dirty=0 first="" last=""
  pid0=$(main_pid)
  script_drawer closed || return 1
  while ((SECONDS < deadline)); do
    reply=$(ask "$box_queue" version) || return 1
    [ "$reply" = "v$version" ] || { echo "version: \"$reply\""; return 1; }
    reply=$(ask "$drawer_queue" status) || return 1
    [ "$reply" = closed ] || { echo "drawer status: \"$reply\", not closed"; return 1; }
    print_job 4000 || return 1
    rounds=$((rounds + 1))
    ((SECONDS >= next_sample)) || continue
    next_sample=$((next_sample + soak_sample_s))
    sample=$(daemon_sample)
    read -r pid dirty rss threads fds <<<"$sample"
    [ "$pid" = "$pid0" ] || { echo "the daemon is process $pid, not $pid0: it ended during the soak"; return 1; }
    samples=$((samples + 1))
    [ -n "$first" ] || first="$dirty kB, $threads threads, $fds descriptors"
    last="$dirty kB, $threads threads, $fds descriptors"
    [ -n "$min_dirty" ] && ((min_dirty <= dirty)) || min_dirty=$dirty
    ((max_dirty >= dirty)) || max_dirty=$dirty
    say "minute $(((samples - 1) * soak_sample_s / 60)): Private_Dirty $dirty kB, Rss $rss kB, threads $threads, descriptors $fds, $rounds rounds"
    ((samples % soak_fault_every == 0)) || continue
    if (((samples / soak_fault_every) % 2)); then
      s_unplug >/dev/null && s_replug >/dev/null || { echo "the drawer's replug failed"; return 1; }
      replugs=$((replugs + 1))
    else
      "$root/scripts/broker.sh" ctl "$broker_dir" close_all_connections "soak" >/dev/null ||
        { echo "the broker's connections could not be closed"; return 1; }
      wait_until "$enrol_timeout_s" all_served || { echo "not every queue served again after the connections closed"; return 1; }
      drops=$((drops + 1))
    fi
    script_drawer closed || return 1
  done
  figures+=("soak: $soak_minutes min, $rounds rounds (version, drawer status, 4 KB print), $replugs replugs, $drops dropped connections, the same process throughout
soak: Private_Dirty $min_dirty-$max_dirty kB over $samples samples; first $first; last $last")
}

s_figures() {
  g "sed -i '/^KAVLO_CHECK_INTERVAL_MS=/d; /^KAVLO_USB_POLL_MS=/d; /^KAVLO_RETRY_DELAY_MS=/d' /var/lib/kavlo/.env
    systemctl restart kavlo"
  wait_until "$enrol_timeout_s" all_served || { echo "not every queue served with the default intervals"; return 1; }
  # Past the start's own work (registration, the first passes).
  sleep "$settle_s"
  local out
  g_put "$guest_files/idle-figures.sh" /root/idle-figures.sh
  out=$(g $((idle_s + 60)) "bash /root/idle-figures.sh $idle_s") || { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out" | sed 's/^/idle: /' >&3
  figures+=("$out")
  script_drawer closed || return 1
  printf version >"$work/rt.version"
  printf status >"$work/rt.status"
  test_job 4000 "$work/rt.print"  # see s_print
  # The printer's USB traffic meanwhile, as the kernel records it (usbmon):
  # what asking its state costs each job (print-timing.py).
  local bus dev capture
  read -r bus dev < <(g 'for d in /sys/bus/usb/devices/*; do
      [ "$(cat $d/idVendor 2>/dev/null):$(cat $d/idProduct 2>/dev/null)" = 04b8:0202 ] && echo "$(cat $d/busnum) $(cat $d/devnum)"
    done') || true
  [ -n "${dev:-}" ] || { echo "no printer 04b8:0202 on the guest's host side"; return 1; }
  capture=$(g "set -e
    modprobe usbmon
    mountpoint -q /sys/kernel/debug || mount -t debugfs debugfs /sys/kernel/debug
    [ -r /sys/kernel/debug/usb/usbmon/${bus}u ] || { echo 'no usbmon text interface for bus $bus'; exit 1; }
    cat /sys/kernel/debug/usb/usbmon/${bus}u </dev/null >/run/boxvm/usbmon.txt 2>&1 &
    echo \$!") || { echo "usbmon could not be started: $capture"; return 1; }
  out=$("$python" "$guest_files/roundtrips.py" "$broker_url" 10 "version=$box_queue:$work/rt.version" \
    "drawer status=$drawer_queue:$work/rt.status" "4 KB print=$printer_queue:$work/rt.print") ||
    { printf '%s\n' "$out"; g "kill $capture"; return 1; }
  g "kill $capture"
  printf '%s\n' "$out" | sed 's/^/round trip: /' >&3
  figures+=("$out")
  g 'cat /run/boxvm/usbmon.txt' >"$work/usbmon.txt"
  out=$("$python" "$guest_files/print-timing.py" "$work/usbmon.txt" "$dev" 4000 2>&1) ||
    { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out" | sed 's/^/usb: /' >&3
  figures+=("$out")
}

# With the daemon's default intervals (the figures restarted it with them):
# each device of the kernel unplugged and plugged hotplug_rounds times, timed
# in the guest (hotplug.py): plug to its queue answering as the device does,
# unplug to the back end's record UNAVAILABLE. The kernel's device event
# wakes the daemon's look at the bus, so each is well within the 5 s poll;
# changes seen only by the poll fail the step.
s_hotplug() {
  local out slowest
  g 'printf status >/root/hotplug.status'
  test_job 4000 "$work/hotplug.print"  # see s_print
  g_put "$work/hotplug.print" /root/hotplug.print
  g_put "$guest_files/hotplug.py" /root/hotplug.py
  script_drawer closed || return 1
  out=$(g $((hotplug_rounds * 2 * (2 * 30 + 2) + 60)) "python3 /root/hotplug.py \
      amqp://guest:guest@10.0.2.100:5672/%2f http://10.0.2.100:8000 $box_id $hotplug_rounds \
      'drawer status=drawer:dummy_udc.1:$drawer_queue:BoxVM drawer:/root/hotplug.status' \
      'printer 4 KB print=printer:dummy_udc.0:$printer_queue:Epson TM-T70/TM-T88IV:/root/hotplug.print'") ||
    { printf '%s\n' "$out"; return 1; }
  out=$(printf '%s\n' "$out" | sed 's/^/hot-plug: /')
  printf '%s\n' "$out" >&3
  figures+=("$out")
  slowest=$(printf '%s\n' "$out" | sed -n 's/.*median \([0-9]*\) ms.*/\1/p' | sort -n | tail -n 1)
  ((slowest < hotplug_median_bound_ms)) ||
    { echo "a median of ${slowest} ms: the changes were seen by the daemon's 5 s poll, not when the kernel announced them"; return 1; }
}

step "the guest boots and its agent answers" s_boot
step "the kernel plays the printer (usblp bound) and the drawer" s_devices
step "the package installs from the signed repository (apt-get install kavlo $deb_version)" s_install
step "the service waits for .env (enabled, not started)" s_waits_for_env
step "the drawer and an unruled printer are in the catalogue; the udev rules give the nodes to kavlo" s_peripherals
step "with .env the service starts as kavlo with no capabilities" s_starts
step "the activation receipt arrives at the printer gadget byte for byte" s_receipt
step "approved, the box takes its token and serves its queues" s_enrol
step "\"version\" is answered" s_version
if [ "$command" = check ]; then
  step "the drawer: status closed, open after scripting it, open sends ^HH" s_drawer
  step "a 4 KB print job (4000 bytes) arrives byte for byte, confirmed by the printer; usblp stays detached" s_print
  step "the printer cannot print (paper end on its port and in DLE EOT, in DLE EOT only, on its port only; cover open): failure reply, nothing printed, the journal says why" s_printer_cannot_print
  step "the printer ready again prints a 4 KB job byte for byte; silent to DLE EOT, it prints as before" s_printer_ready_again
  step "the printer stops reading during a 64 KB job: failure reply at the write's bound, what it took printed once, the next job prints" s_printer_stalls
  step "the daemon's lines are in journalctl -u kavlo" s_journal
  step "drawer unplugged: the back end sees UNAVAILABLE" s_unplug
  step "drawer replugged: served again, one consumer on its queue" s_replug
  step "a catalogue device without a udev rule: a log line, the daemon stays up, the others served" s_unruled
  step "systemctl kill -s KILL: restarted, enrolment kept, the request sent meanwhile answered" s_kill
  step "systemctl stop during a print: the job finishes, exit 0, usblp bound again" s_stop_during_print
  step "the drawer unplugged while stopped, then started: UNAVAILABLE, its queue answers; replugged: served" s_gone_while_stopped
  step "an upgrade to $next_version from the repository (apt-get install, standard input closed) during a held print job: the job prints once and its OK comes, enrolment and the edited catalogue kept, served again" s_upgrade
  step "a downgrade to $deb_version by an apt pin, the same" s_downgrade
  step "unattended-upgrades, allowed the repository's origin, upgrades to $next_version by itself, the same" s_unattended
  step "dpkg killed during an unpack: the daemon goes on serving; dpkg --configure -a and apt-get install --reinstall mend the box, enrolled and serving" s_dpkg_killed
  step "a reboot: the service comes back enrolled and serving" s_reboot
  step "Puppet makes a fresh box (kavlo purged) enrolled and serving from the repository; a second run changes nothing" s_puppet_fresh
  step "Puppet upgrades to $next_version during a held print job, the same as apt" s_puppet_upgrade
  step "systemd-analyze security kavlo gives an exposure figure" s_security
fi
if [ "$command" = soak ]; then
  step "soak: $soak_minutes minutes of requests, replugs and dropped connections" s_soak
else
  step "figures: idle ${idle_s} s with default intervals, memory, round trips" s_figures
  step "figures: the drawer and the printer unplugged and plugged ${hotplug_rounds} times, each noticed at once" s_hotplug
fi

g 'journalctl -u kavlo --no-pager' >"$work/journal.txt" 2>&1 || true
g 'systemctl poweroff --no-block' >/dev/null 2>&1 || true
deadline=$((SECONDS + poweroff_timeout_s))
while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 1; done
echo "== figures (the guest runs by translation: compare within the guest)"
echo "exposure: ${exposure:-none}"
for f in "${figures[@]}"; do printf '%s\n' "$f"; done
echo "== wall time $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
((failed == 0))
