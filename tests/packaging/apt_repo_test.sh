#!/usr/bin/env bash
# The signed apt repository of scripts/apt-repo.sh as boxes see it, through
# real apt, gpg and aptly: each box is apt with a private root (its own
# configuration, sources, keyrings, lists, cache and an empty dpkg status,
# given by APT_CONFIG, so that nothing of this machine's apt is read or
# written), fetching over HTTP from a server on a free loopback port.
#
#   tests/packaging/apt_repo_test.sh [AMD64_DEB ARMHF_DEB]
#
# The packages default to the newest dist/kavlo_*_amd64.deb and
# dist/kavlo_*_armhf.deb (scripts/package.sh). Each is added as it is (its
# version V1), then, in a second add, a copy repacked with the revision one
# higher (V2: 2.5.1-1 gives 2.5.1-2). Checked:
#   - adding: a new repository, newer versions later with the key it
#     remembers, the same file again (skipped, said), the same version with
#     other contents, a file that is no package, another architecture, a key
#     the GnuPG home lacks, a new repository without a key (all refused,
#     said, nothing changed); the exported keyring is the signing key, binary;
#     no key and no configuration lands in a home directory; a copy of the
#     repository signed again with another key (publish)
#   - an amd64 box and an armhf box that trust the repository's key in their
#     keyrings directory (signed-by): apt-get update is clean, both versions
#     are listed, V2 is the candidate and V1 once pinned, and apt-get
#     download fetches files identical to the ones added
#   - that copy, for a box with the new key and for one with the old key
#   - a box trusting another key, the repository signed by another key, the
#     Release changed after signing (in InRelease; in Release with
#     Release.gpg alone), no signature at all, an index changed after
#     signing: apt-get update refuses (in apt's own words) and kavlo cannot
#     be installed
# Each check prints "ok" or "FAILED"; the last line is "N passed, M failed"
# and the exit status is 1 when a check failed or a part (apt, gpg, aptly,
# the HTTP server) could not run. The work directory is kept after a failure.
set -euo pipefail
shopt -s inherit_errexit
root=$(cd "$(dirname "$0")/../.." && pwd)
script=$root/scripts/apt-repo.sh
python=/usr/bin/python3
step_wait=300   # seconds for one run of apt-repo.sh (a key, an add)
apt_wait=120    # seconds for one apt command
serve_wait=10   # seconds for the HTTP server to listen
start=$SECONDS

passed=0
failed=0
ok() { echo "ok      $*"; passed=$((passed + 1)); }
bad() { echo "FAILED  $*"; failed=$((failed + 1)); }
summary() { echo "apt_repo: $passed passed, $failed failed"; }
fatal() { bad "$*"; summary; exit 1; }

case $# in
  2) amd64_deb=$1 armhf_deb=$2 ;;
  0)
    # The newest, should dist/ hold older ones too.
    newest() { find "$root/dist" -maxdepth 1 -name "kavlo_*_$1.deb" -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -n 1 | cut -d' ' -f2-; }
    amd64_deb=$(newest amd64)
    armhf_deb=$(newest armhf)
    ;;
  *) echo "usage: $0 [AMD64_DEB ARMHF_DEB]" >&2; exit 2 ;;
esac
[ -f "$amd64_deb" ] || fatal "no amd64 package ${amd64_deb:-dist/kavlo_*_amd64.deb}: build it with scripts/package.sh"
[ -f "$armhf_deb" ] || fatal "no armhf package ${armhf_deb:-dist/kavlo_*_armhf.deb}: build it with scripts/package.sh"

# Readable by apt's _apt user, which reads the keyrings and writes downloads.
work=$(mktemp -d /tmp/kavlo-apt-repo.XXXXXX)
chmod 0755 "$work"
server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  local home
  for home in "$work"/gnupg-*; do
    [ ! -d "$home" ] || GNUPGHOME=$home gpgconf --kill gpg-agent 2>/dev/null || true
  done
  if ((status == 0 && failed == 0)); then
    rm -rf "$work"
  else
    echo "apt_repo: kept $work"
  fi
}
trap cleanup EXIT
# A step of the test itself that fails (outside the checks) ends it, saying which.
trap 'echo "FAILED  line $LINENO: $BASH_COMMAND (exit $?)"' ERR
mkdir -p "$work/log" "$work/debs" "$work/home" "$work/www"

# run LOG CMD...: runs CMD, bounded, its output in $work/log/LOG; sets
# $status and $out.
run() {
  local log=$work/log/$1
  shift
  status=0
  timeout "$step_wait" "$@" >"$log" 2>&1 </dev/null || status=$?
  out=$(<"$log")
}
# apt-repo.sh with a home of its own, which must stay empty, and no GNUPGHOME.
repo_sh=(env -u GNUPGHOME HOME="$work/home" "$script")
# Every ";"-separated word of WORDS in TEXT, or says which is missing.
has_words() {
  local text=$1 word
  local -a words
  IFS=';' read -ra words <<<"$2"
  for word in "${words[@]}"; do
    [[ $text == *"$word"* ]] || { echo "no \"$word\""; return 1; }
  done
}

# ---------------------------------------------------------------- keys
run gen-key-repo "${repo_sh[@]}" gen-key --name "kavlo archive (test)" "$work/gnupg-repo"
((status == 0)) || fatal "gen-key: no key for the repository: $out"
repo_key=$(tail -n 1 <<<"$out")
run gen-key-other "${repo_sh[@]}" gen-key --rsa --name "another archive (test)" "$work/gnupg-other"
((status == 0)) || fatal "gen-key --rsa: no second key: $out"
other_key=$(tail -n 1 <<<"$out")
for fpr in "$repo_key" "$other_key"; do
  [[ $fpr =~ ^[0-9A-F]{40}$ ]] || fatal "gen-key printed no fingerprint: \"$fpr\""
done
ok "gen-key: an ed25519 key $repo_key and an rsa key $other_key, each in its own GnuPG home"
run gen-key-home "${repo_sh[@]}" gen-key "$work/home/.gnupg"
if ((status != 0)) && [[ $out == *"will not make a key in $work/home/.gnupg"* ]] && [ ! -e "$work/home/.gnupg" ]; then
  ok "gen-key refuses the user's own ~/.gnupg"
else
  bad "gen-key in ~/.gnupg: exit $status, $out"
fi

# The parts every check needs: apt-repo.sh has installed aptly and gpg.
for tool in apt-get apt-cache aptly gpg gpgv dpkg-deb "$python"; do
  command -v "$tool" >/dev/null || fatal "$tool cannot run here"
done

# ---------------------------------------------------------------- packages
repack() { "$root/scripts/repack-deb.sh" "$@"; }
v1=$(dpkg-deb -f "$amd64_deb" Version)
[ "$(dpkg-deb -f "$armhf_deb" Version)" = "$v1" ] ||
  fatal "$amd64_deb and $armhf_deb have different versions"
for pair in "amd64 $amd64_deb" "armhf $armhf_deb"; do
  [ "$(dpkg-deb -f "${pair#* }" Architecture)" = "${pair%% *}" ] || fatal "${pair#* } is not for ${pair%% *}"
done
v2=$("$root/scripts/repack-deb.sh" next "$v1") || fatal "no version after $v1"
declare -A deb1=([amd64]=$amd64_deb [armhf]=$armhf_deb) deb2=()
for arch in amd64 armhf; do
  deb2[$arch]=$work/debs/kavlo_${v2}_$arch.deb
  repack "${deb1[$arch]}" "${deb2[$arch]}" "Version=$v2"
done
changed_deb=$work/debs/changed/kavlo_${v1}_amd64.deb
mkdir -p "${changed_deb%/*}"
repack "$amd64_deb" "$changed_deb" "Description=kavlo, rebuilt with other contents"
i386_deb=$work/debs/kavlo_${v1}_i386.deb
repack "$amd64_deb" "$i386_deb" "Architecture=i386"
echo "packages: $v1 ($amd64_deb, $armhf_deb) and $v2 (repacked)"

# ---------------------------------------------------------------- the server
: >"$work/log/http"
"$python" -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/log/http" 2>&1 &
server_pid=$!
port=""
for ((i = 0; i < serve_wait * 10; i++)); do
  port=$(sed -n 's/^Serving HTTP on .* port \([0-9]*\).*/\1/p' "$work/log/http")
  [ -z "$port" ] || break
  kill -0 "$server_pid" 2>/dev/null || fatal "the HTTP server ended: $(<"$work/log/http")"
  sleep 0.1
done
[ -n "$port" ] || fatal "the HTTP server did not listen within $serve_wait s: $(<"$work/log/http")"
base=http://127.0.0.1:$port
repo=$work/www/repo
other=$work/www/other

# ---------------------------------------------------------------- adding
# name | exit: 0, or "fail" for any other | words in the output (";" between) | arguments
keyed=(--gnupghome "$work/gnupg-repo")
sources_line="deb [signed-by=/etc/apt/keyrings/kavlo.gpg] $base/repo/public bookworm main"
add_cases=(
  "the first versions, into a new repository|0|made the repository;added kavlo $v1 amd64;added kavlo $v1 armhf;$sources_line|add --key $repo_key ${keyed[*]} --url $base/repo/public $repo ${deb1[amd64]} ${deb1[armhf]}"
  "newer versions, with the key the repository remembers|0|added kavlo $v2 amd64;added kavlo $v2 armhf|add ${keyed[*]} $repo ${deb2[amd64]} ${deb2[armhf]}"
  "the same file again|0|already has kavlo $v1 amd64, the same file: skipped|add ${keyed[*]} $repo ${deb1[amd64]}"
  "the same version with other contents|fail|already has kavlo $v1 amd64 with different contents;nothing added|add ${keyed[*]} $repo $changed_deb"
  "a file that is no Debian package|fail|$root/README.md is not a Debian package|add ${keyed[*]} $repo $root/README.md"
  "a package of another architecture|fail|is for architecture i386|add ${keyed[*]} $repo $i386_deb"
  "a key the GnuPG home lacks|fail|no secret key \"0123456789ABCDEF0123456789ABCDEF01234567\"|add --key 0123456789ABCDEF0123456789ABCDEF01234567 ${keyed[*]} $repo ${deb2[amd64]}"
  "a new repository without a key|fail|has no signing key yet: give one with --key|add ${keyed[*]} $work/www/nokey ${deb1[amd64]}"
  "a repository signed by another key|0|added kavlo $v2 armhf|add --key $other_key --gnupghome $work/gnupg-other $other ${deb1[amd64]} ${deb1[armhf]} ${deb2[amd64]} ${deb2[armhf]}"
)
i=0
for row in "${add_cases[@]}"; do
  IFS='|' read -r name expect words args <<<"$row"
  read -ra argv <<<"$args"
  i=$((i + 1))
  run "add-$i" "${repo_sh[@]}" "${argv[@]}"
  if [ "$expect" = 0 ] && ((status != 0)); then
    bad "add, $name: exit $status: $out"
  elif [ "$expect" = fail ] && ((status == 0)); then
    bad "add, $name: accepted: $out"
  elif ! missing=$(has_words "$out" "$words"); then
    bad "add, $name: $missing in: $out"
  else
    ok "add, $name (exit $status)"
  fi
done

run list "${repo_sh[@]}" list "$repo"
want=$(printf 'kavlo %s %s\n' "$v1" amd64 "$v1" armhf "$v2" amd64 "$v2" armhf | sort -V)
if ((status == 0)) && [ "$out" = "$want" ]; then
  ok "list: both versions for both architectures, nothing of the refused adds"
else
  bad "list: exit $status, \"$out\" instead of \"$want\""
fi
if [ "$(cat "$repo/aptly/signing-key")" = "$repo_key" ] && [ ! -e "$work/www/nokey" ]; then
  ok "refused adds changed no signing key and made no repository"
else
  bad "refused adds: signing key \"$(cat "$repo/aptly/signing-key")\", nokey: $(ls -d "$work/www/nokey" 2>&1)"
fi
# A copy of the repository elsewhere, signed again with the other key.
cp -a "$repo" "$work/www/rotated"
run publish "${repo_sh[@]}" publish --key "$other_key" --gnupghome "$work/gnupg-other" "$work/www/rotated"
if ((status == 0)) && missing=$(has_words "$out" "the signing key changes from $repo_key to $other_key;signed $work/www/rotated/public/dists/bookworm/InRelease"); then
  ok "publish: a moved copy signed again with another key, the change said"
else
  bad "publish with another key: exit $status, ${missing:-}: $out"
fi
mkdir -m 0700 "$work/gnupg-scratch"
keyring=$repo/public/kavlo-archive-keyring.gpg
listed=$(GNUPGHOME=$work/gnupg-scratch gpg --batch --with-colons --show-keys "$keyring" 2>&1 || true)
if [ "$(awk -F: '$1 == "fpr" { print $10; exit }' <<<"$listed")" = "$repo_key" ] &&
  [ "$(grep -c '^pub:' <<<"$listed")" = 1 ] && [ "$(head -c 5 "$keyring")" != "-----" ]; then
  ok "the exported keyring is the signing key alone, binary"
else
  bad "the exported keyring $keyring: $listed"
fi
if [ -z "$(ls -A "$work/home")" ]; then
  ok "nothing in the home directory (no ~/.gnupg, no ~/.aptly.conf)"
else
  bad "left in the home directory: $(ls -A "$work/home")"
fi

# ---------------------------------------------------------------- boxes
# The repository as it is, then changed after signing.
copy() { cp -a "$repo/public" "$work/www/$1"; }
copy inrelease-changed
sed -i 's/^Label: kavlo$/Label: kavla/' "$work/www/inrelease-changed/dists/bookworm/InRelease"
copy release-changed
rm "$work/www/release-changed/dists/bookworm/InRelease"
sed -i 's/^Label: kavlo$/Label: kavla/' "$work/www/release-changed/dists/bookworm/Release"
copy unsigned
rm "$work/www/unsigned/dists/bookworm/InRelease" "$work/www/unsigned/dists/bookworm/Release.gpg"
copy index-changed
for arch in amd64 armhf; do
  index=$work/www/index-changed/dists/bookworm/main/binary-$arch
  sed -i 's/^Description: /&(changed) /' "$index/Packages"
  gzip -9nc "$index/Packages" >"$index/Packages.gz"
  bzip2 -c "$index/Packages" >"$index/Packages.bz2"
done
for changed in inrelease-changed/dists/bookworm/InRelease release-changed/dists/bookworm/Release \
  index-changed/dists/bookworm/main/binary-amd64/Packages index-changed/dists/bookworm/main/binary-armhf/Packages; do
  if cmp -s "$repo/public/${changed#*/}" "$work/www/$changed"; then fatal "$changed was not changed"; fi
done

# box DIR URL KEYRING ARCH: a box's apt in DIR (a root of its own), trusting
# KEYRING as /etc/apt/keyrings/kavlo.gpg, with the sources line of
# apt-repo.sh for URL.
box() {
  local dir=$1 url=$2 key=$3 arch=$4
  mkdir -p "$dir"/etc/apt/{apt.conf.d,preferences.d,sources.list.d,trusted.gpg.d,keyrings} \
    "$dir"/state/lists/partial "$dir"/cache/archives/partial "$dir"/log "$dir"/download
  chmod 0777 "$dir/download"
  : >"$dir/status"
  install -m 0644 "$key" "$dir/etc/apt/keyrings/kavlo.gpg"
  "${repo_sh[@]}" sources --url "$url" "$repo" |
    sed "s|/etc/apt/keyrings/kavlo.gpg|$dir/etc/apt/keyrings/kavlo.gpg|" >"$dir/etc/apt/sources.list.d/kavlo.list"
  cat >"$dir/apt.conf" <<EOF
Dir::Etc "$dir/etc/apt";
Dir::State "$dir/state";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
Dir::Log "$dir/log";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Acquire::http::Timeout "20";
Acquire::Retries "0";
EOF
}
# apt DIR CMD...: CMD with DIR's apt, bounded; sets $status and $out.
apt_() {
  local dir=$1
  shift
  status=0
  out=$(cd "$dir/download" && APT_CONFIG=$dir/apt.conf timeout "$apt_wait" "$@" 2>&1 </dev/null) || status=$?
}
# The candidate version in apt-cache policy's $out, nothing when there is none.
candidate() { awk '$1 == "Candidate:" && $2 != "(none)" { print $2 }' <<<"$out"; }

# name | served path | the box's keyring | the box's architecture | "ok", or apt's words (";" between)
repo_keyring=$repo/public/kavlo-archive-keyring.gpg
other_keyring=$other/public/kavlo-archive-keyring.gpg
box_cases=(
  "an amd64 box trusting the repository's key|repo/public|$repo_keyring|amd64|ok"
  "an armhf box trusting the repository's key|repo/public|$repo_keyring|armhf|ok"
  "a box trusting another key|repo/public|$other_keyring|armhf|NO_PUBKEY ${repo_key: -16};is not signed"
  "the repository signed by another key|other/public|$repo_keyring|armhf|NO_PUBKEY ${other_key: -16};is not signed"
  "InRelease changed after signing|inrelease-changed|$repo_keyring|armhf|BADSIG ${repo_key: -16};is not signed"
  "Release changed after signing, beside Release.gpg alone|release-changed|$repo_keyring|armhf|BADSIG ${repo_key: -16};is not signed"
  "a Release without signatures|unsigned|$repo_keyring|armhf|is not signed"
  "an index changed after signing|index-changed|$repo_keyring|armhf|Failed to fetch;Hashes of expected file"
  "an amd64 box with the new key after the key changed|rotated/public|$work/www/rotated/public/kavlo-archive-keyring.gpg|amd64|ok"
  "an amd64 box with the old key after the key changed|rotated/public|$repo_keyring|amd64|NO_PUBKEY ${other_key: -16};is not signed"
)
i=0
for row in "${box_cases[@]}"; do
  IFS='|' read -r name path key arch expect <<<"$row"
  i=$((i + 1))
  b=$work/boxes/$i
  box "$b" "$base/$path" "$key" "$arch"
  apt_ "$b" apt-get update
  update=$out
  if [ "$expect" = ok ]; then
    if ((status != 0)) || grep -q '^[WE]:' <<<"$update"; then
      bad "$name: apt-get update: exit $status: $update"
      continue
    fi
    ok "$name: apt-get update, no warning"
    apt_ "$b" apt-cache madison kavlo
    versions=$(awk -F' *[|] *' -v a="$arch" '$3 ~ (" " a " Packages$") { print $2 }' <<<"$out" | sort -V | tr '\n' ' ')
    if [ "$versions" = "$v1 $v2 " ]; then
      ok "$name: apt-cache madison lists $v1 and $v2 for $arch"
    else
      bad "$name: apt-cache madison: \"$versions\" in: $out"
    fi
    apt_ "$b" apt-cache policy kavlo
    c_new=$(candidate)
    printf 'Package: kavlo\nPin: version %s\nPin-Priority: 1001\n' "$v1" >"$b/etc/apt/preferences.d/kavlo"
    apt_ "$b" apt-cache policy kavlo
    c_pinned=$(candidate)
    rm "$b/etc/apt/preferences.d/kavlo"
    if [ "$c_new" = "$v2" ] && [ "$c_pinned" = "$v1" ]; then
      ok "$name: the candidate is $v2, and $v1 once pinned"
    else
      bad "$name: candidate \"$c_new\", pinned \"$c_pinned\": $out"
    fi
    apt_ "$b" apt-get download "kavlo=$v1" "kavlo=$v2"
    if ((status != 0)) || grep -q '^[WE]:' <<<"$out"; then
      bad "$name: apt-get download: exit $status: $out"
    elif cmp "$b/download/kavlo_${v1}_$arch.deb" "${deb1[$arch]}" &&
      cmp "$b/download/kavlo_${v2}_$arch.deb" "${deb2[$arch]}"; then
      ok "$name: apt-get download kavlo=$v1 and kavlo=$v2 fetch the files added"
    else
      bad "$name: the downloaded files differ from the ones added: $(ls -l "$b/download")"
    fi
  else
    if ((status == 0)); then
      bad "$name: apt-get update accepted the repository: $update"
    elif ! missing=$(has_words "$update" "$expect"); then
      bad "$name: apt-get update (exit $status): $missing in: $update"
    else
      ok "$name: apt-get update refuses (exit $status): ${expect//;/, }"
    fi
    apt_ "$b" apt-get -s install kavlo
    install_out=$out install_status=$status
    apt_ "$b" apt-cache policy kavlo
    if ((install_status != 0)) && [[ $install_out == *"Unable to locate package kavlo"* ]] && [ -z "$(candidate)" ]; then
      ok "$name: kavlo cannot be installed"
    else
      bad "$name: kavlo: install (exit $install_status): $install_out; policy: $out"
    fi
  fi
done

echo "apt_repo: took $((SECONDS - start)) s"
summary
((failed == 0))
