#!/usr/bin/env bash
# Checks a kavlo Debian package before it goes to a box:
#   scripts/check-package.sh dist/kavlo_VERSION_ARCH.deb ARCH
# - control: name, architecture ARCH, the libraries' packages and the
#   maintainer scripts' tools in Depends, the catalogue a conffile, the
#   maintainer scripts executable;
# - contents: exactly the expected files, owned by root, with their modes,
#   nothing set-id or writable by others;
# - the daemon: an executable for ARCH's CPU, stripped;
# - the systemd unit: `systemd-analyze verify` against the unpacked package,
#   with no complaint at all (it only warns about bad settings);
# - the udev rule: one line for each device of the packaged catalogue.
# Exits non-zero, saying what is wrong, at the first failed check.
set -euo pipefail

deb=${1:?usage: check-package.sh DEB ARCH}
arch=${2:?usage: check-package.sh DEB ARCH}

fail() { echo "check-package: $deb: $*" >&2; exit 1; }

for tool in dpkg-deb file systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install dpkg file systemd)"
done

case "$arch" in
  amd64) elf="ELF 64-bit LSB pie executable, x86-64" ;;
  armhf) elf="ELF 32-bit LSB pie executable, ARM, EABI5" ;;
  *) fail "unknown architecture $arch" ;;
esac

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kavlo ] || fail "Package is '$(field Package)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)', not $arch"
depends=$(field Depends)
for dep in libusb-1.0-0 librabbitmq4 libcurl4 libyaml-cpp0.7 adduser \
  init-system-helpers udev; do
  [[ ", $depends," == *", $dep "* || ", $depends," == *", $dep,"* ]] ||
    fail "Depends lacks $dep: $depends"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/kavlo/allowed_peripherals.yaml ] ||
  fail "conffiles is not the catalogue alone: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$work/control/$script")" = 755 ] || fail "$script is not mode 755"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# Mode, owner and path of every entry (directories end in "/"), sorted by
# byte value (README.md before operating.md) whatever the caller's locale.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3 >"$work/contents"
expected_files=$(
  cat <<'EOF'
-rw-r--r-- root/root ./etc/kavlo/allowed_peripherals.yaml
-rw-r--r-- root/root ./usr/lib/systemd/system/kavlo.service
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-kavlo.rules
-rwxr-xr-x root/root ./usr/sbin/kavlo
-rw-r--r-- root/root ./usr/share/doc/kavlo/README.md
-rw-r--r-- root/root ./usr/share/doc/kavlo/operating.md
-rw-r--r-- root/root ./usr/share/doc/kavlo/protocol.md
-rw-r--r-- root/root ./usr/share/kavlo/allowed_peripherals.yaml
-rw-r--r-- root/root ./usr/share/kavlo/env.example
EOF
)
actual_files=$(grep -v '^d' "$work/contents" || true)
[ "$actual_files" = "$expected_files" ] ||
  fail "unexpected contents:$(diff <(echo "$expected_files") <(echo "$actual_files") | sed 's/^/  /')"
bad_dirs=$(grep '^d' "$work/contents" | grep -v '^drwxr-xr-x root/root ' || true)
[ -z "$bad_dirs" ] || fail "directories not 755 root/root: $bad_dirs"

dpkg-deb -x "$deb" "$work/root"
daemon=$(file -b "$work/root/usr/sbin/kavlo")
[[ "$daemon" == "$elf"* ]] || fail "the daemon is not a $arch executable: $daemon"
[[ "$daemon" == *", stripped"* ]] || fail "the daemon is not stripped: $daemon"

# The unit is verified with the machine's own units beside it (it needs
# sysinit.target, network-online.target, ...) and its ExecStart in the
# unpacked package.
mkdir -p "$work/root/usr/lib/systemd/system"
cp -n /usr/lib/systemd/system/*.target "$work/root/usr/lib/systemd/system/" 2>/dev/null || true
cp -n /usr/lib/systemd/system/*.slice "$work/root/usr/lib/systemd/system/" 2>/dev/null || true
if ! verify=$(systemd-analyze verify --root="$work/root" kavlo.service 2>&1) || [ -n "$verify" ]; then
  fail "systemd-analyze verify: ${verify:-failed}"
fi

rules=$work/root/usr/lib/udev/rules.d/60-kavlo.rules
for vidpid in $(sed -n 's/.*vidpid: "\([0-9a-f:]*\)".*/\1/p' \
  "$work/root/etc/kavlo/allowed_peripherals.yaml"); do
  line="ATTR{idVendor}==\"${vidpid%:*}\", ATTR{idProduct}==\"${vidpid#*:}\", GROUP=\"kavlo\", MODE=\"0660\""
  grep -qxF "$line" "$rules" || fail "the udev rule does not give $vidpid to the group kavlo"
done

echo "check-package: $deb: $arch, $(field Depends | tr -d '\n')"
echo "check-package: $deb: daemon $(stat -c %s "$work/root/usr/sbin/kavlo") bytes, unit verified, udev rule complete"
