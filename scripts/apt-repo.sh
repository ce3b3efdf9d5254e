#!/usr/bin/env bash
# The signed apt repository of kavlo's Debian packages, which a box trusts
# through a key of its own in /etc/apt/keyrings (signed-by): suite bookworm,
# component main, architectures amd64 and armhf. Every version added stays
# (it is an aptly local repository, which keeps all of them), so that a box
# can go back to an older one by an apt pin. (Debian 12's reprepro, 5.3.1,
# keeps one version per package and architecture: it has no "Limit:" field.)
#
#   scripts/apt-repo.sh add [--key KEY] [--gnupghome G] [--url URL] DIR DEB...
#       adds the packages to the repository in DIR (made when new), signs its
#       Release (InRelease and Release.gpg), exports the public key and
#       prints the sources line of a box
#   scripts/apt-repo.sh publish [--key KEY] [--gnupghome G] [--url URL] DIR
#       the same without adding: signs again, for example with a new key
#   scripts/apt-repo.sh list DIR
#       the packages in the repository: "NAME VERSION ARCHITECTURE" a line
#   scripts/apt-repo.sh sources [--url URL] [--deb822] DIR
#       only the sources line of a box (or its deb822 .sources stanza)
#   scripts/apt-repo.sh gen-key [--rsa] [--name "USER ID"] G
#       makes a signing key without passphrase (ed25519, or rsa4096) in the
#       GnuPG home G, a directory made 0700 when missing, never ~/.gnupg, and
#       prints its fingerprint: for tests and trials; a fleet's repository
#       is signed with the operator's own key
#
#   --key KEY        the signing key: a key id or fingerprint whose secret key
#                    is in the GnuPG home; needed when DIR is new, remembered
#                    in DIR after that (a new one signs from then on)
#   --gnupghome G    the GnuPG home of the key (default: $GNUPGHOME, else
#                    ~/.gnupg)
#   --url URL        where boxes reach DIR/public, for the sources line
#                    (default: file://DIR/public)
#
# DIR/public is what boxes fetch: dists/, pool/ and kavlo-archive-keyring.gpg,
# the public key as a binary keyring, which goes to /etc/apt/keyrings/kavlo.gpg
# on a box; DIR/aptly holds aptly's database, its pool, its configuration
# and the signing key's fingerprint. A package whose name, version and
# architecture are already in the repository is skipped when it is the same
# file and refused when it differs: a changed package needs a new version.
# After signing, InRelease and Release.gpg are checked against the exported
# keyring with gpgv. aptly and gpg are installed through
# scripts/install-deps.sh when missing.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/.." && pwd)

suite=bookworm
component=main
arches=(amd64 armhf)
repo_name=kavlo                 # the aptly local repository
box_keyring=/etc/apt/keyrings/kavlo.gpg
keyring_name=kavlo-archive-keyring.gpg
lock_wait=120                   # seconds another run of this script may hold DIR
gpg_wait=120                    # seconds for making a key
publish_wait=600                # seconds for signing (a passphrase may be typed)

die() { echo "apt-repo.sh: $*" >&2; exit 1; }
usage() { sed -n '2,/^[^#]/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; }

# Writes standard input to FILE through a temporary file beside it.
write_atomically() {
  local file=$1 tmp
  tmp=$(mktemp "$file.XXXXXX")
  cat >"$tmp" || { rm -f "$tmp"; die "cannot write $file"; }
  chmod 0644 "$tmp"
  mv -f "$tmp" "$file"
}

ensure_tools() {
  local missing=()
  command -v aptly >/dev/null || missing+=(aptly)
  command -v gpg >/dev/null || missing+=(gnupg)
  command -v gpgv >/dev/null || missing+=(gpgv)
  ((${#missing[@]} == 0)) || "$root/scripts/install-deps.sh" aptly gnupg gpgv
  for tool in aptly gpg gpgv dpkg-deb flock sha256sum timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing and was not installed"
  done
}

# ---------------------------------------------------------------- gen-key
gen_key() {
  local algo=ed25519 name="kavlo archive signing key (test)" home=""
  while (($#)); do
    case "$1" in
      --rsa) algo=rsa4096 ;;
      --name) name=${2:?--name needs a user id}; shift ;;
      -*) die "gen-key: unknown option $1 (see --help)" ;;
      *) [ -z "$home" ] || die "gen-key: one GnuPG home only"; home=$1 ;;
    esac
    shift
  done
  [ -n "$home" ] || die "gen-key: say in which directory (a GnuPG home of its own) the key is made"
  local real default
  real=$(realpath -m -- "$home")
  default=$(realpath -m -- "${HOME:-/root}/.gnupg")
  [ "$real" != "$default" ] ||
    die "gen-key: will not make a key in $default, the user's own GnuPG home: name a directory for it"
  ensure_tools
  if [ ! -d "$real" ]; then
    # shellcheck disable=SC2174  # 0700 for the home itself; its parents as usual
    mkdir -p -m 0700 -- "$real" || die "gen-key: cannot make $real"
  fi
  # gpg's status line KEY_CREATED names the key it made.
  local out fpr status=0
  out=$(GNUPGHOME=$real timeout "$gpg_wait" gpg --batch --pinentry-mode loopback --passphrase '' \
    --status-fd 1 --quick-gen-key "$name" "$algo" sign never 2>&1) || status=$?
  ((status != 124)) || die "gen-key: gpg did not make the $algo key in $real within $gpg_wait s"
  ((status == 0)) || die "gen-key: gpg could not make the $algo key in $real: $out"
  fpr=$(awk '$1 == "[GNUPG:]" && $2 == "KEY_CREATED" { print $4 }' <<<"$out")
  [[ $fpr =~ ^[0-9A-F]{40}$ ]] || die "gen-key: gpg said it made no key in $real: $out"
  echo "apt-repo.sh: made $algo signing key $fpr in $real (no passphrase)" >&2
  echo "$fpr"
}

# ---------------------------------------------------------------- a repository
# Sets the paths of repository DIR.
set_dir() {
  dir=$(realpath -m -- "$1")
  # It goes into aptly's JSON configuration as it is.
  [[ $dir != *[\"\\]* ]] || die "a repository directory without \" or \\ in its path, please: $dir"
  state=$dir/aptly
  public=$dir/public
  conf=$state/aptly.conf
  key_file=$state/signing-key
}

# aptly on DIR's own configuration, written on every run from DIR's path (so
# DIR can be moved): no ~/.aptly.conf, no /etc/aptly.conf.
aptly_() { aptly -config="$conf" "$@"; }
write_conf() {
  mkdir -p "$state" "$public" || die "cannot make $state and $public"
  write_atomically "$conf" <<EOF
{
  "rootDir": "$state",
  "architectures": ["${arches[0]}", "${arches[1]}"],
  "gpgProvider": "gpg2",
  "skipContentsPublishing": true,
  "FileSystemPublishEndpoints": {
    "kavlo": {"rootDir": "$public", "linkMethod": "hardlink"}
  }
}
EOF
}

# Holds DIR for this run (fd 9), waiting at most $lock_wait seconds.
lock_dir() {
  exec 9>"$state/lock"
  flock -w "$lock_wait" 9 ||
    die "$dir is held by another run of apt-repo.sh for more than $lock_wait s (lock $state/lock)"
}

# The primary fingerprint of KEY in the GnuPG home, which must hold its
# secret key, usable for signing.
resolve_key() {
  local key=$1 listing
  listing=$(gpg --batch --with-colons --list-secret-keys -- "$key" 2>&1) ||
    die "no secret key \"$key\" in the GnuPG home ${GNUPGHOME:-~/.gnupg}: $(echo "$listing" | tail -n 1)"
  local n
  n=$(grep -c '^sec:' <<<"$listing" || true)
  ((n == 1)) || die "\"$key\" names $n secret keys in ${GNUPGHOME:-~/.gnupg}: give a full fingerprint"
  local validity caps fpr
  validity=$(awk -F: '$1 == "sec" { print $2 }' <<<"$listing")
  caps=$(awk -F: '$1 == "sec" { print $12 }' <<<"$listing")
  fpr=$(awk -F: '$1 == "fpr" { print $10; exit }' <<<"$listing")
  case "$validity" in
    r) die "key $fpr is revoked" ;;
    e) die "key $fpr has expired" ;;
  esac
  [[ $caps == *S* ]] || die "key $fpr has no key usable for signing"
  echo "$fpr"
}

# The signing key's fingerprint: --key when given, else the one remembered
# in DIR.
signing_key() {
  local given=$1
  if [ -n "$given" ]; then
    resolve_key "$given"
  elif [ -s "$key_file" ]; then
    resolve_key "$(<"$key_file")"
  else
    die "$dir has no signing key yet: give one with --key (a key id or fingerprint in ${GNUPGHOME:-~/.gnupg})"
  fi
}

# Remembers FPR as DIR's signing key, saying so when it changes.
remember_key() {
  local fpr=$1 remembered=""
  [ ! -s "$key_file" ] || remembered=$(<"$key_file")
  [ "$remembered" != "$fpr" ] || return 0
  if [ -n "$remembered" ]; then
    echo "apt-repo.sh: the signing key changes from $remembered to $fpr:" \
      "boxes that trust the old key refuse this repository until they have the new $keyring_name" >&2
  fi
  printf '%s\n' "$fpr" | write_atomically "$key_file"
}

# The SHA256 of the package NAME VERSION ARCH in the repository, or nothing.
sha_in_repo() {
  local out
  if out=$(aptly_ repo search -format='{{.SHA256}}' "$repo_name" "$1 (= $2) {$3}" 2>&1); then
    echo "$out" | tail -n 1
  elif [[ $out == *"no results"* ]]; then
    return 0
  else
    die "aptly could not search the repository in $dir: $out"
  fi
}

# Signs and publishes DIR/public with KEY, exports the key and checks both
# signatures with it.
publish() {
  local fpr=$1 log
  log=$(mktemp)
  # On a terminal a passphrase may be asked (gpg-agent's pinentry), which
  # needs the terminal in the foreground.
  local batch=(-batch) fg=()
  if [ -t 0 ]; then batch=() fg=(--foreground); fi
  local status=0
  if aptly_ publish list -raw 2>/dev/null | grep -qx "filesystem:kavlo:. $suite"; then
    timeout "${fg[@]}" "$publish_wait" aptly -config="$conf" publish update "${batch[@]}" -gpg-key="$fpr" \
      -skip-contents "$suite" filesystem:kavlo: >"$log" 2>&1 || status=$?
  else
    timeout "${fg[@]}" "$publish_wait" aptly -config="$conf" publish repo "${batch[@]}" -gpg-key="$fpr" \
      -skip-contents -distribution="$suite" -component="$component" \
      -architectures="$(IFS=,; echo "${arches[*]}")" -origin=kavlo -label=kavlo \
      "$repo_name" filesystem:kavlo: >"$log" 2>&1 || status=$?
  fi
  if ((status != 0)); then
    local why="failed"
    ((status != 124)) || why="timed out after $publish_wait s"
    echo "apt-repo.sh: aptly could not sign and publish $public with key $fpr ($why):" >&2
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  gpg --batch --export -- "$fpr" | write_atomically "$public/$keyring_name"
  [ -s "$public/$keyring_name" ] || die "gpg exported nothing for key $fpr"
  local release=$public/dists/$suite out
  out=$(gpgv --keyring "$public/$keyring_name" "$release/InRelease" 2>&1) ||
    die "$release/InRelease does not verify with $public/$keyring_name: $out"
  out=$(gpgv --keyring "$public/$keyring_name" "$release/Release.gpg" "$release/Release" 2>&1) ||
    die "$release/Release.gpg does not verify with $public/$keyring_name: $out"
  echo "apt-repo.sh: signed $release/InRelease and Release.gpg with $fpr" >&2
}

sources_line() {
  local url=$1 deb822=$2
  if ((deb822)); then
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: %s\nSigned-By: %s\n' \
      "$url" "$suite" "$component" "$box_keyring"
  else
    echo "deb [signed-by=$box_keyring] $url $suite $component"
  fi
}

tell_box() {
  local url=$1 fpr=$2
  cat >&2 <<EOF
apt-repo.sh: on a box, as root: the key (fingerprint $fpr) from
  $public/$keyring_name
to $box_keyring (mode 0644, brought by a channel the box already trusts), and
this line in /etc/apt/sources.list.d/kavlo.list:
EOF
  sources_line "$url" 0
}

add_or_publish() {
  local command=$1
  shift
  local key="" url="" debs=() d=""
  while (($#)); do
    case "$1" in
      --key) key=${2:?--key needs a key id or fingerprint}; shift ;;
      --gnupghome) export GNUPGHOME=${2:?--gnupghome needs a directory}; shift ;;
      --url) url=${2:?--url needs a URL}; shift ;;
      -*) die "$command: unknown option $1 (see --help)" ;;
      *) if [ -z "$d" ]; then d=$1; else debs+=("$1"); fi ;;
    esac
    shift
  done
  [ -n "$d" ] || die "$command: say which repository directory"
  if [ "$command" = add ]; then
    ((${#debs[@]})) || die "add: name the .deb files to add"
  else
    ((${#debs[@]} == 0)) || die "publish adds nothing: use add for $(printf '%s ' "${debs[@]}")"
  fi
  set_dir "$d"
  [ -n "$url" ] || url=file://$public
  if [ -n "${GNUPGHOME:-}" ]; then
    [ -d "$GNUPGHOME" ] || die "the GnuPG home $GNUPGHOME does not exist"
    GNUPGHOME=$(realpath -- "$GNUPGHOME")
  fi

  # The packages, read before anything changes.
  local -A seen=()
  local names=() versions=() archs=() shas=()
  local deb fields name version arch
  for deb in "${debs[@]}"; do
    [ -f "$deb" ] || die "no such file: $deb"
    # shellcheck disable=SC2016  # dpkg-deb's own ${Field}s
    fields=$(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}' "$deb" 2>&1) ||
      die "$deb is not a Debian package: $fields"
    read -r name version arch <<<"$fields"
    [[ " ${arches[*]} all " == *" $arch "* ]] ||
      die "$deb is for architecture $arch; this repository has ${arches[*]} (and all)"
    [ -z "${seen[$name $version $arch]:-}" ] ||
      die "$name $version $arch is named twice: $deb and ${seen[$name $version $arch]}"
    seen[$name $version $arch]=$deb
    names+=("$name") versions+=("$version") archs+=("$arch")
    shas+=("$(sha256sum "$deb" | cut -d' ' -f1)")
  done

  ensure_tools
  if [ ! -d "$state" ] && [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    die "$dir is not empty and holds no repository of this script ($state is missing)"
  fi
  [ -d "$state" ] || [ "$command" = add ] || die "$dir holds no repository: make it with add"
  local fpr out
  fpr=$(signing_key "$key")
  write_conf
  lock_dir
  remember_key "$fpr"
  if ! aptly_ repo show "$repo_name" >/dev/null 2>&1; then
    out=$(aptly_ repo create -distribution="$suite" -component="$component" "$repo_name" 2>&1) ||
      die "aptly could not make the repository in $state: $out"
    echo "apt-repo.sh: made the repository $dir" >&2
  fi

  local new=() i have
  for i in "${!debs[@]}"; do
    have=$(sha_in_repo "${names[i]}" "${versions[i]}" "${archs[i]}")
    if [ -z "$have" ]; then
      new+=("${debs[i]}")
    elif [ "$have" = "${shas[i]}" ]; then
      echo "apt-repo.sh: $dir already has ${names[i]} ${versions[i]} ${archs[i]}, the same file: skipped ${debs[i]}" >&2
    else
      die "$dir already has ${names[i]} ${versions[i]} ${archs[i]} with different contents" \
        "(sha256 $have, ${debs[i]} has ${shas[i]}): nothing added; a changed package needs a new version"
    fi
  done
  if ((${#new[@]})); then
    out=$(aptly_ repo add "$repo_name" "${new[@]}" 2>&1) ||
      die "aptly could not add $(printf '%s ' "${new[@]}")to $dir: $out"
    for i in "${!debs[@]}"; do
      [[ " ${new[*]} " != *" ${debs[i]} "* ]] ||
        echo "apt-repo.sh: added ${names[i]} ${versions[i]} ${archs[i]} (${debs[i]})" >&2
    done
  fi
  publish "$fpr"
  tell_box "$url" "$fpr"
}

list() {
  (($# == 1)) || die "list: say which repository directory"
  set_dir "$1"
  [ -f "$conf" ] || die "$dir holds no repository (no $conf)"
  ensure_tools
  local out
  if out=$(aptly_ repo search -format='{{.Package}} {{.Version}} {{.Architecture}}' \
    "$repo_name" 'Name (~ .)' 2>&1); then
    sort -V <<<"$out"
  elif [[ $out != *"no results"* ]]; then
    die "aptly could not list the repository in $dir: $out"
  fi
}

sources() {
  local url="" deb822=0 d=""
  while (($#)); do
    case "$1" in
      --url) url=${2:?--url needs a URL}; shift ;;
      --deb822) deb822=1 ;;
      -*) die "sources: unknown option $1 (see --help)" ;;
      *) d=$1 ;;
    esac
    shift
  done
  [ -n "$d" ] || die "sources: say which repository directory"
  set_dir "$d"
  [ -n "$url" ] || url=file://$public
  sources_line "$url" "$deb822"
}

command=${1:-}
(($#)) && shift
case "$command" in
  add | publish) add_or_publish "$command" "$@" ;;
  list) list "$@" ;;
  sources) sources "$@" ;;
  gen-key) gen_key "$@" ;;
  -h | --help) usage ;;
  "") die "say what to do: add, publish, list, sources or gen-key (see --help)" ;;
  *) die "unknown command $command (see --help)" ;;
esac
