#!/usr/bin/env bash
# Checks a kavlo Debian package before it goes to a box:
#   scripts/check-package.sh dist/kavlo_VERSION_ARCH.deb ARCH
# - control: name, architecture ARCH, the libraries' packages and what the
#   maintainer scripts use in Depends, the Recommends, the catalogue the
#   only conffile;
# - maintainer scripts: executable, valid shell, and in the order that
#   matters: the user, then the working directory, then the unit enabled
#   and started (restarted on upgrade), then the udev trigger; the service
#   stopped only on removal, never before an upgrade's unpack; the working
#   directory removed on purge only;
# - contents: exactly the expected files, owned by root, with their modes,
#   nothing set-id or writable by others;
# - the daemon: an executable for ARCH's CPU, stripped, with every
#   relocation resolved at start (hardening: bindnow);
# - the system user and the working directory: systemd-sysusers and
#   systemd-tmpfiles run on the unpacked package as its postinst runs them,
#   giving user and group kavlo, /var/lib/kavlo 0750 kavlo:kavlo and the
#   catalogue's link, which keeps a file the installer put there (as root:
#   the directory is given to kavlo);
# - the systemd unit: `systemd-analyze verify` against the unpacked package,
#   with no complaint at all (it only warns about bad settings);
# - the udev rule: one line for each device of the packaged catalogue.
# Exits non-zero, saying what is wrong, at the first failed check.
set -euo pipefail

deb=${1:?usage: check-package.sh DEB ARCH}
arch=${2:?usage: check-package.sh DEB ARCH}

fail() { echo "check-package: $deb: $*" >&2; exit 1; }

for tool in dpkg-deb file readelf systemd-analyze systemd-sysusers systemd-tmpfiles; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install dpkg file binutils systemd)"
done
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

case "$arch" in
  amd64) elf="ELF 64-bit LSB pie executable, x86-64" ;;
  armhf) elf="ELF 32-bit LSB pie executable, ARM, EABI5" ;;
  *) fail "unknown architecture $arch" ;;
esac

field() { dpkg-deb -f "$deb" "$1"; }
# Whether the comma-separated list $1 names the package $2 (alone, with a
# version, or as the first of alternatives).
lists() { [[ ", $1," == *", $2 "* || ", $1," == *", $2,"* ]]; }
[ "$(field Package)" = kavlo ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
depends=$(field Depends)
# The libraries (dpkg-shlibdeps, the armhf ones in a cross build), systemd
# for systemd-sysusers, udev for the rule and udevadm.
for dep in libusb-1.0-0 libudev1 librabbitmq4 libcurl4 libssl3 libyaml-cpp0.7 libfmt9 \
  libcpp-httplib0.11 systemd udev; do
  lists "$depends" "$dep" || fail "Depends lacks $dep: $depends"
done
for rec in usbutils usb.ids; do
  lists "$(field Recommends)" "$rec" || fail "Recommends lacks $rec: $(field Recommends)"
done

work=$(mktemp -d)
trap 'as_root rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/kavlo/allowed_peripherals.yaml ] ||
  fail "conffiles is not the catalogue alone: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -f "$work/control/$script" ] || fail "no $script"
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# The line of the first match of an extended regular expression in a
# maintainer script, or a failure naming what is missing.
line_of() {
  local n
  n=$(grep -n -m1 -E "$2" "$work/control/$1" | cut -d: -f1)
  [ -n "$n" ] || fail "$1 lacks $3"
  echo "$n"
}
users=$(line_of postinst '^[[:space:]]*systemd-sysusers .*kavlo\.conf' "the system user (systemd-sysusers)")
workdir=$(line_of postinst '^[[:space:]]*systemd-tmpfiles .*--create kavlo\.conf' "the working directory (systemd-tmpfiles)")
enable=$(line_of postinst 'deb-systemd-helper enable .kavlo\.service' "the unit's enablement")
restart=$(line_of postinst '^[[:space:]]*_dh_action=restart' "the restart after an upgrade")
start=$(line_of postinst 'deb-systemd-invoke \$_dh_action .kavlo\.service' "the service's start")
trigger=$(line_of postinst '^[[:space:]]*udevadm trigger ' "the udev trigger")
((users < workdir && workdir < enable && enable < restart && restart < start && start < trigger)) ||
  fail "postinst is out of order: sysusers $users, tmpfiles $workdir, enable $enable, restart $restart, start $start, udev $trigger"
# The service runs on through an upgrade until the postinst restarts it:
# nothing stops it before the unpack (no preinst) or in the prerm but on
# removal.
[ ! -e "$work/control/preinst" ] || ! grep -q 'deb-systemd-invoke' "$work/control/preinst" ||
  fail "preinst stops the service before an upgrade's unpack"
stop=$(line_of prerm 'deb-systemd-invoke stop .kavlo\.service' "the service's stop on removal")
[ "$(grep -c 'deb-systemd-invoke' "$work/control/prerm")" = 1 ] &&
  sed -n "$((stop - 1))p" "$work/control/prerm" | grep -q '^if .*\[ "\$1" = remove \]' ||
  fail "prerm stops the service on more than removal: $(cat "$work/control/prerm")"
# The enrolment goes on purge only.
purge=$(line_of postrm '^if \[ "\$1" = purge \]; then' "a purge branch")
wipe=$(line_of postrm '^  rm -rf /var/lib/kavlo$' "the working directory's removal")
[ "$wipe" = $((purge + 1)) ] || fail "postrm removes /var/lib/kavlo outside its purge branch"
[ "$(grep -c '/var/lib/kavlo' "$work/control/postrm")" = 1 ] ||
  fail "postrm touches /var/lib/kavlo elsewhere than on purge"

# Mode, owner and path of every entry (directories end in "/"), sorted by
# byte value (README.md before operating.md) whatever the caller's locale.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3 >"$work/contents"
expected_files=$(
  cat <<'EOF'
-rw-r--r-- root/root ./etc/kavlo/allowed_peripherals.yaml
-rw-r--r-- root/root ./lib/systemd/system/kavlo.service
-rw-r--r-- root/root ./usr/lib/sysusers.d/kavlo.conf
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/kavlo.conf
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kavlo.rules
-rwxr-xr-x root/root ./usr/sbin/kavlo
-rw-r--r-- root/root ./usr/share/doc/kavlo/README.md
-rw-r--r-- root/root ./usr/share/doc/kavlo/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/kavlo/copyright
-rw-r--r-- root/root ./usr/share/doc/kavlo/operating.md
-rw-r--r-- root/root ./usr/share/doc/kavlo/protocol.md
-rw-r--r-- root/root ./usr/share/kavlo/allowed_peripherals.yaml
-rw-r--r-- root/root ./usr/share/kavlo/env.example
-rw-r--r-- root/root ./usr/share/lintian/overrides/kavlo
EOF
)
actual_files=$(grep -v '^d' "$work/contents" || true)
[ "$actual_files" = "$expected_files" ] ||
  fail "unexpected contents:$(diff <(echo "$expected_files") <(echo "$actual_files") | sed 's/^/  /')"
bad_dirs=$(grep '^d' "$work/contents" | grep -v '^drwxr-xr-x root/root ' || true)
[ -z "$bad_dirs" ] || fail "directories not 755 root/root: $bad_dirs"

root=$work/root
dpkg-deb -x "$deb" "$root"
daemon=$(file -b "$root/usr/sbin/kavlo")
[[ "$daemon" == "$elf"* ]] || fail "the daemon is not a $arch executable: $daemon"
[[ "$daemon" == *", stripped"* ]] || fail "the daemon is not stripped: $daemon"
readelf -d "$root/usr/sbin/kavlo" | grep -q 'FLAGS.*BIND_NOW' ||
  fail "the daemon is not linked with -z now (hardening=+all)"

# As on the box, whose /usr is merged: /lib is /usr/lib.
cp -a "$root/lib/." "$root/usr/lib/"
rm -rf "${root:?}/lib"
ln -s usr/lib "$root/lib"

# The user and the working directory, made by the package's own files and
# systemd's tools as the postinst makes them (the tools read the unpacked
# root's /etc/passwd), and again: nothing changes the second time.
for pass in first second; do
  sysusers=$(as_root systemd-sysusers --root="$root" 2>&1) ||
    fail "systemd-sysusers failed ($pass run): $sysusers"
  tmpfiles=$(as_root systemd-tmpfiles --root="$root" --create kavlo.conf 2>&1) ||
    fail "systemd-tmpfiles failed ($pass run): $tmpfiles"
  IFS=: read -r _ _ uid gid _ home shell < <(grep '^kavlo:' "$root/etc/passwd") ||
    fail "systemd-sysusers made no user kavlo: $(cat "$root/etc/passwd" 2>/dev/null)"
  grep -qx "kavlo:x:$gid:" "$root/etc/group" || fail "no group kavlo of GID $gid: $(cat "$root/etc/group")"
  [ "$home:$shell" = /var/lib/kavlo:/usr/sbin/nologin ] ||
    fail "user kavlo has home $home and shell $shell, not /var/lib/kavlo and /usr/sbin/nologin"
  [ "$(stat -c '%a %u %g' "$root/var/lib/kavlo")" = "750 $uid $gid" ] ||
    fail "/var/lib/kavlo is $(stat -c '%a %u:%g' "$root/var/lib/kavlo"), not 750 kavlo:kavlo ($uid:$gid)"
  link=$(readlink "$root/var/lib/kavlo/allowed_peripherals.yaml") ||
    fail "no link /var/lib/kavlo/allowed_peripherals.yaml"
  [ "$link" = /etc/kavlo/allowed_peripherals.yaml ] ||
    fail "/var/lib/kavlo/allowed_peripherals.yaml points to $link"
done
# A catalogue of the installer's own in the working directory is kept.
as_root rm "$root/var/lib/kavlo/allowed_peripherals.yaml"
echo "# the installer's" | as_root tee "$root/var/lib/kavlo/allowed_peripherals.yaml" >/dev/null
as_root systemd-tmpfiles --root="$root" --create kavlo.conf >/dev/null 2>&1 ||
  fail "systemd-tmpfiles failed with the installer's catalogue in place"
[ ! -L "$root/var/lib/kavlo/allowed_peripherals.yaml" ] &&
  [ "$(as_root cat "$root/var/lib/kavlo/allowed_peripherals.yaml")" = "# the installer's" ] ||
  fail "systemd-tmpfiles replaced the installer's own catalogue"

# The unit is verified with the machine's own units beside it (it needs
# sysinit.target, network-online.target, ...) and its ExecStart in the
# unpacked package.
cp -n /usr/lib/systemd/system/*.target "$root/usr/lib/systemd/system/" 2>/dev/null || true
cp -n /usr/lib/systemd/system/*.slice "$root/usr/lib/systemd/system/" 2>/dev/null || true
if ! verify=$(systemd-analyze verify --root="$root" kavlo.service 2>&1) || [ -n "$verify" ]; then
  fail "systemd-analyze verify: ${verify:-failed}"
fi

rules=$root/usr/lib/udev/rules.d/60-kavlo.rules
for vidpid in $(sed -n 's/.*vidpid: "\([0-9a-f:]*\)".*/\1/p' \
  "$root/etc/kavlo/allowed_peripherals.yaml"); do
  line="ATTR{idVendor}==\"${vidpid%:*}\", ATTR{idProduct}==\"${vidpid#*:}\", GROUP=\"kavlo\", MODE=\"0660\""
  grep -qxF "$line" "$rules" || fail "the udev rule does not give $vidpid to the group kavlo"
done

echo "check-package: $deb: $arch $(field Version), $(field Depends | tr -d '\n')"
echo "check-package: $deb: daemon $(stat -c %s "$root/usr/sbin/kavlo") bytes; maintainer scripts in order;" \
  "user kavlo and /var/lib/kavlo made; unit verified; udev rule complete"
