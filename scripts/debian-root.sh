#!/usr/bin/env bash
# A fresh Debian root of this machine's release, for installing the launcher's package as a user would.
#
#   scripts/debian-root.sh [PACKAGE.deb]   # prints the root's folder on its last line
#   scripts/debian-root.sh --run ROOT [--user UID] COMMAND...
#
# The root is made once per machine with debootstrap (minbase) from the Debian mirror that apt already uses,
# and given this machine's apt sources (the release, its updates and its security suite, so that the versions
# a build links against can be had). With a package, the root also holds what that package's Depends pull in
# (installed from the package without its recommendations, then the package purged): installing the package
# into a copy of it then needs no download. Each root is kept in
# ${EF_DEBOOTSTRAP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/emberfield/debootstrap}/<key>/root, the key a hash of
# what it holds: the release, architecture, sources and the steps that make it (and the package's Depends), so
# that a changed recipe or dependency list makes a new one. The first root takes minutes of downloads (on two
# busy cores 5 to 8 for debootstrap, 5.5 for the launcher's dependencies); later runs find it at once.
#
# --run runs COMMAND inside ROOT (chroot) with /proc, /dev, /sys, the X sockets, and the machine's hosts and
# resolver files mounted in a mount namespace of its own, so that nothing stays mounted when it ends; with
# --user as that user id. It needs root (as the whole script does).
set -euo pipefail
script="$(readlink -f "$0")"

run_in_root() {
  local root=$1 user=""
  shift
  if [ "${1:-}" = --user ]; then user=$2; shift 2; fi
  # unshare ends the command when it is ended itself; the mounts live only in the new namespace.
  exec unshare --mount --propagation private --fork --kill-child sh -ec '
    r=$1; user=$2; shift 2
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --rbind /sys "$r/sys"
    if [ -d /tmp/.X11-unix ]; then mkdir -p "$r/tmp/.X11-unix"; mount --bind /tmp/.X11-unix "$r/tmp/.X11-unix"; fi
    for f in /etc/resolv.conf /etc/hosts; do
      if [ -e "$f" ]; then [ -e "$r$f" ] || : >"$r$f"; mount --bind "$(readlink -f "$f")" "$r$f"; fi
    done
    if [ -n "$user" ]; then exec chroot --userspec="$user:$user" "$r" "$@"; fi
    exec chroot "$r" "$@"' sh "$root" "$user" "$@"
}

if [ "${1:-}" = --run ]; then
  shift
  run_in_root "$@"
fi

[ "$(id -u)" = 0 ] || { echo "debian-root: needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debian-root: debootstrap is missing (scripts/deps.sh installs it)" >&2; exit 1; }
deb="${1:-}"
if [ -n "$deb" ]; then deb="$(readlink -f "$deb")"; [ -f "$deb" ] || { echo "debian-root: no package $1" >&2; exit 1; }; fi

. /etc/os-release
release="${VERSION_CODENAME:?this is no Debian release with a code name}"
arch="$(dpkg --print-architecture)"

# The machine's binary package sources, comments left out: deb822 stanzas of Types "deb", then one-line entries.
sources822=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sources822+="$(awk '
    function flush() { if (stanza != "" && binary) printf "%s\n", stanza; stanza = ""; binary = 0 }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    { stanza = stanza $0 "\n"; if (tolower($1) == "types:") for (i = 2; i <= NF; i++) if ($i == "deb") binary = 1 }
    END { flush() }' "$f")"$'\n'
done
sourcesList=""
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sourcesList+="$(grep -E '^[[:space:]]*deb[[:space:]]' "$f" || true)"$'\n'
done
# debootstrap's mirror: the first source of the release itself.
mirror="$(printf '%s' "$sources822" | awk -v rel="$release" '
  function flush() { if (uri != "" && has && !found) { print uri; found = 1 } uri = ""; has = 0 }
  /^[ \t]*$/ { flush(); next }
  tolower($1) == "uris:" { uri = $2 }
  tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == rel) has = 1 }
  END { flush() }')"
if [ -z "$mirror" ]; then
  mirror="$(printf '%s' "$sourcesList" | awk -v rel="$release" '{
    for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == rel) { print $i; exit } break } }')"
fi
[ -n "$mirror" ] || { echo "debian-root: no apt source of $release in /etc/apt (sources.list or sources.list.d/*.sources)" >&2; exit 1; }

cache="${EF_DEBOOTSTRAP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/emberfield/debootstrap}"
mkdir -p "$cache"

# build NAME FUNCTION: makes $cache/NAME/root with FUNCTION (given the folder to fill) unless it is there;
# one maker at a time, and a root appears only whole.
build() {
  local name=$1 make=$2 dir="$cache/$1"
  exec 9>"$cache/$name.lock"
  flock 9
  if [ ! -d "$dir/root" ]; then
    rm -rf "$dir.new"
    mkdir -p "$dir.new"
    local start=$SECONDS rc=0
    # A subshell of its own, so that the first failing step ends it (errexit does not hold left of "||").
    set +e
    (set -e; "$make" "$dir.new/root") >"$dir.new/log" 2>&1
    rc=$?
    set -e
    if [ $rc != 0 ]; then
      echo "debian-root: making $name failed; the end of its log ($dir.new/log):" >&2
      tail -n 40 "$dir.new/log" >&2
      exit 1
    fi
    echo "made $name in $((SECONDS - start)) s" >>"$dir.new/log"
    mv "$dir.new" "$dir"
  fi
  flock -u 9
  exec 9>&-
}

make_base() {
  local root=$1
  echo "debootstrap $release ($arch, minbase) from $mirror"
  nice -n 10 debootstrap --variant=minbase --arch="$arch" "$release" "$root" "$mirror"
  rm -f "$root/etc/apt/sources.list"
  [ -z "${sources822//[[:space:]]/}" ] || printf '%s' "$sources822" >"$root/etc/apt/sources.list.d/debian.sources"
  [ -z "${sourcesList//[[:space:]]/}" ] || printf '%s' "$sourcesList" >"$root/etc/apt/sources.list"
  # Packages' scripts start no services in the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  "$script" --run "$root" apt-get update -q
  "$script" --run "$root" apt-get clean
}

hash() { sha256sum | cut -c1-16; }
# The keys: what a root holds, so the recipe that made it (the function's text) and what it was made from.
baseKey="$( { echo "$release $arch"; printf '%s' "$sources822" "$sourcesList"; declare -f make_base; } | hash)"
base="base-$baseKey"
build "$base" make_base
if [ -z "$deb" ]; then
  echo "$cache/$base/root"
  exit 0
fi

package="$(dpkg-deb -f "$deb" Package)"
make_deps() {
  local root=$1
  cp -a "$cache/$base/root" "$root"
  cp "$deb" "$root/tmp/package.deb"
  "$script" --run "$root" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "$script" --run "$root" apt-get install -y -q --no-install-recommends /tmp/package.deb
  DEBIAN_FRONTEND=noninteractive "$script" --run "$root" apt-get purge -y -q "$package"
  rm -f "$root/tmp/package.deb"
  "$script" --run "$root" apt-get clean
}
depsKey="$( { echo "$baseKey"; dpkg-deb -f "$deb" Pre-Depends Depends; declare -f make_deps; } | hash)"
build "deps-$depsKey" make_deps
echo "$cache/deps-$depsKey/root"
