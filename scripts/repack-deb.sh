#!/usr/bin/env bash
# A copy of a Debian package with fields of its control file changed: for
# tests of upgrades and repositories, a "newer version" of the very build
# that was tested.
#
#   scripts/repack-deb.sh SRC OUT FIELD=VALUE...   writes OUT
#   scripts/repack-deb.sh next VERSION             prints the version one
#                                                  revision higher (2.5.1-1
#                                                  gives 2.5.1-2; 2.5.1 gives
#                                                  2.5.1-1)
set -euo pipefail
die() { echo "repack-deb.sh: $*" >&2; exit 1; }

if [ "${1:-}" = next ]; then
  version=${2:?repack-deb.sh next needs a VERSION}
  if [[ $version =~ ^(.*)-([0-9]+)$ ]]; then
    next=${BASH_REMATCH[1]}-$((BASH_REMATCH[2] + 1))
  else
    next=$version-1
  fi
  dpkg --compare-versions "$next" gt "$version" || die "$next is not newer than $version"
  echo "$next"
  exit 0
fi

(($# >= 3)) || die "usage: repack-deb.sh SRC OUT FIELD=VALUE... | next VERSION"
src=$1 dst=$2
shift 2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# Unpacked by root, the files keep their owners; unpacked by anyone else,
# they are given back to root when packed.
owner=()
((EUID == 0)) || owner=(--root-owner-group)
dpkg-deb -R "$src" "$tree/pkg" || die "$src could not be unpacked"
for field in "$@"; do
  name=${field%%=*}
  grep -q "^$name: " "$tree/pkg/DEBIAN/control" || die "$src has no field $name"
  sed -i "s|^$name: .*|$name: ${field#*=}|" "$tree/pkg/DEBIAN/control"
done
dpkg-deb "${owner[@]}" -b "$tree/pkg" "$dst" >/dev/null || die "$dst could not be packed"
