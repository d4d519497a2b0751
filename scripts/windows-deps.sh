#!/usr/bin/env bash
# Builds the libraries the Windows launcher links (OpenSSL, nghttp2, curl, libsodium, libzip) from Debian's
# own source packages with the mingw-w64 cross compiler, as static libraries with only the parts the launcher
# uses. zlib comes ready-made from Debian's mingw package.
#
# The result lands in a cache folder named after the source versions and this script's contents:
#   ${EF_WINDOWS_DEPS_CACHE:-~/.cache/emberfield/windows-deps}/<key>/{include,lib}
# A later run finds it and builds nothing. The last line printed is always the prefix, for
#   cmake --preset windows -DEF_WINDOWS_DEPS_PREFIX="$(scripts/windows-deps.sh | tail -n1)"
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

triple=x86_64-w64-mingw32
packages=(openssl nghttp2 curl libsodium libzip)
jobs=2
cache="${EF_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/emberfield/windows-deps}"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

log() { echo "windows-deps: $*" >&2; }

# --- Debian source entries ---------------------------------------------------------------------------------
# "apt-get source" needs deb-src entries. They are made from the archive entries the machine already uses
# (deb822 files and one-line lists alike), in a file of our own, so the machine's own files stay untouched.
srcfile=/etc/apt/sources.list.d/emberfield-deb-src.sources
want_src() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$srcfile" ] || continue
    awk '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && uris ~ /debian/ && suites != "") {
          print "Types: deb-src"; print "URIs: " uris; print "Suites: " suites
          print "Components: " comps
          if (signed != "") print "Signed-By: " signed
          print ""
        }
        types = uris = suites = comps = signed = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = $1; sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
        if (key == "Types") types = val; else if (key == "URIs") uris = val
        else if (key == "Suites") suites = val; else if (key == "Components") comps = val
        else if (key == "Signed-By") signed = val }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk '$1 == "deb" && /debian/ {
           sub(/^deb[ \t]+/, ""); opts = ""
           if ($1 ~ /^\[/) { while ($1 !~ /\]$/) { opts = opts $1 " "; sub(/^[^ \t]+[ \t]+/, "") }
                             opts = opts $1 " "; sub(/^[^ \t]+[ \t]+/, "") }
           print "deb-src " opts $0 }' "$f"
  done
}
ensure_sources() {
  local wanted
  wanted="$(want_src)"
  if [ -z "$wanted" ]; then
    log "no Debian archive entry found in /etc/apt/sources.list or /etc/apt/sources.list.d"
    exit 1
  fi
  # One-line entries and deb822 entries go to files of the matching form.
  local deb822 oneline
  deb822="$(printf '%s\n' "$wanted" | grep -v '^deb-src ' || true)"
  oneline="$(printf '%s\n' "$wanted" | grep '^deb-src ' || true)"
  local changed=0
  if [ -n "$deb822" ] && ! cmp -s <(printf '%s\n' "$deb822") "$srcfile" 2>/dev/null; then
    printf '%s\n' "$deb822" | $SUDO tee "$srcfile" >/dev/null
    changed=1
  fi
  if [ -n "$oneline" ] && ! cmp -s <(printf '%s\n' "$oneline") "${srcfile%.sources}.list" 2>/dev/null; then
    printf '%s\n' "$oneline" | $SUDO tee "${srcfile%.sources}.list" >/dev/null
    changed=1
  fi
  # (The lists are read whole before they are searched: grep -q stopping early would fail the pipeline.)
  if ((changed)) || ! grep -q '^Package:' <<<"$(apt-cache showsrc openssl 2>/dev/null)"; then
    log "reading the Debian source package lists"
    $SUDO apt-get update -q >&2
  fi
}

# The newest source version the archive really serves: the package lists may name a version whose files a
# mirror does not carry (yet), so each .dsc is asked for, newest first.
source_version() {
  local v uri
  for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u -V -r); do
    uri="$(apt-get source --only-source --print-uris "$1=$v" 2>/dev/null | sed -n "s/^'\([^']*\.dsc\)' .*/\1/p" | head -n1)"
    if [ -n "$uri" ] && curl -sfI -o /dev/null --max-time 30 "$uri"; then
      echo "$v"
      return
    fi
  done
}

ensure_sources
# Cross compiler, zlib for the target, and what unpacking and configuring the sources need.
tools=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev perl make cmake pkg-config curl autoconf automake
       libtool)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

declare -A version
manifest=""
for p in "${packages[@]}"; do
  version[$p]="$(source_version "$p")"
  if [ -z "${version[$p]}" ]; then log "no Debian source package for $p"; exit 1; fi
  manifest+="$p ${version[$p]}"$'\n'
done
manifest+="zlib $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"$'\n'
manifest+="gcc $($triple-gcc-posix -dumpversion)"$'\n'
# The way the libraries are built is part of the key too: a changed option makes a new folder.
key="$( { printf '%s' "$manifest"; cat "$0"; } | sha256sum | cut -c1-16)"
prefix="$cache/$key"

if [ -f "$prefix/versions.txt" ]; then
  log "already built, nothing to do: $prefix"
  echo "$prefix"
  exit 0
fi

log "building into $prefix:"
printf '%s' "$manifest" | sed 's/^/  /' >&2
start=$(date +%s)

# The work folder sits beside the result and stays after a failed run: each library finished in it is marked
# done, and the next run with the same key goes on from the first one that is not.
work="$cache/build-$key"
stage="$work/prefix"
mkdir -p "$stage/include" "$stage/lib/pkgconfig"

export CC="$triple-gcc-posix" CXX="$triple-g++-posix" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres"
export CFLAGS="-O2 -g0" CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib"
# pkg-config must find only what is staged here, never the build machine's own libraries.
export PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" PKG_CONFIG_PATH=""
quiet() { "$@" >>"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }; }
mk() { quiet nice -n 19 make -j"$jobs" "$@"; }

fetch() {
  log "fetching the $1 source ${version[$1]}"
  rm -rf "$work/src-$1" "$work/$1-build"
  mkdir -p "$work/src-$1"
  (cd "$work/src-$1" && quiet apt-get source --only-source "$1=${version[$1]}")
  srcdir="$(find "$work/src-$1" -mindepth 1 -maxdepth 1 -type d | head -n1)"
}

# zlib: Debian's package for the target. Copied in so that the prefix stands alone.
cp /usr/$triple/include/zlib.h /usr/$triple/include/zconf.h "$stage/include/"
cp /usr/$triple/lib/libz.a "$stage/lib/"
cat >"$stage/lib/pkgconfig/zlib.pc" <<EOF
prefix=$stage
Name: zlib
Description: zlib
Version: 1.2
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
EOF

# OpenSSL: libcrypto and libssl only (only the library targets are built and installed): no engines, legacy
# provider, loadable modules, command-line program, tests or documentation, and none of the ciphers and
# formats no TLS connection of ours uses. Its configuration, engine and module folders are compiled in; they
# must not name the build folder (a path a Windows user could create), so they are set on the make line
# (Configure takes only Unix paths there) to the usual administrators-only folder.
build_openssl() (
 cd "$srcdir"
 log "building OpenSSL"
 quiet nice -n 19 perl Configure mingw64 --cross-compile-prefix= --prefix="$stage" --libdir=lib \
   no-shared no-engine no-legacy no-module no-dso no-tests no-ui-console no-autoload-config \
   no-comp no-ssl3 no-srp no-psk no-idea no-mdc2 no-rc5 no-rc2 no-rc4 no-bf no-cast no-seed no-camellia \
   no-aria no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-cms no-ts no-ocsp no-ct no-srtp no-sctp no-nextprotoneg \
   no-dtls no-cmp no-siphash no-rfc3779 no-async no-fips
 ssldir="C:/Program Files/Common Files/SSL"
 mk build_libs OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines" MODULESDIR="$ssldir/modules"
 mk install_dev)

# nghttp2: the library alone, for curl's HTTP/2. Its clock is GetTickCount64: with clock_gettime (which
# mingw-w64 also has) this version calls a fallback it then leaves out, and the library does not link.
build_nghttp2() (
 log "building nghttp2"
 quiet nice -n 19 cmake -S "$srcdir" -B "$work/nghttp2-build" \
   -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
   -DCMAKE_INSTALL_PREFIX="$stage" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
   -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_THREADS=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
   -DHAVE_CLOCK_GETTIME=0
 quiet nice -n 19 cmake --build "$work/nghttp2-build" -j"$jobs"
 quiet cmake --install "$work/nghttp2-build")

# curl: libcurl with http and https over OpenSSL, HTTP/2 through nghttp2, and nothing else. Its configure
# script never turns on the Windows crypto API, without which the OpenSSL backend ignores the system's
# certificate store (CURLSSLOPT_NATIVE_CA), the launcher's trust anchors on Windows: it is turned on here.
build_curl() (
 cd "$srcdir"
 log "building curl"
 CPPFLAGS="$CPPFLAGS -DNGHTTP2_STATICLIB -DUSE_WIN32_CRYPTO" LIBS="-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32" \
 quiet nice -n 19 ./configure --host=$triple --prefix="$stage" --disable-shared --enable-static \
   --with-openssl="$stage" --with-zlib="$stage" --with-nghttp2="$stage" \
   --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
   --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
   --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
   --disable-negotiate-auth --disable-aws --disable-netrc --disable-alt-svc --disable-doh \
   --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp --without-libssh2 \
   --without-libssh --without-libgsasl --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
   --without-hyper --without-ca-bundle --without-ca-path
 mk -C lib
 mk -C lib install
 mk -C include install)

# libsodium.
build_libsodium() (
 cd "$srcdir"
 log "building libsodium"
 # The Debian source carries no generated configure script.
 quiet nice -n 19 autoreconf -fi
 quiet nice -n 19 ./configure --host=$triple --prefix="$stage" --disable-shared --enable-static --disable-pie \
   --disable-ssp
 mk -C src/libsodium install)

# libzip: reading and writing archives with deflate only; no tools, tests, examples or manual pages, and no
# encryption (which would pull in one more crypto library).
build_libzip() (
 log "building libzip"
 quiet nice -n 19 cmake -S "$srcdir" -B "$work/libzip-build" \
   -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_BUILD_TYPE=Release \
   -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_ROOT_PATH="$stage;/usr/$triple" \
   -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
   -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
   -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
   -DZLIB_INCLUDE_DIR="$stage/include" -DZLIB_LIBRARY="$stage/lib/libz.a"
 quiet nice -n 19 cmake --build "$work/libzip-build" -j"$jobs"
 quiet cmake --install "$work/libzip-build")

for p in "${packages[@]}"; do
  if [ -e "$work/done-$p" ]; then
    log "$p: already built in an earlier run"
    continue
  fi
  fetch "$p"
  "build_$p"
  rm -rf "$work/src-$p" "$work/$p-build"
  touch "$work/done-$p"
done

# Only headers and static libraries are kept; pkg-config files and CMake package files name the staging
# folder, so they go.
rm -rf "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/bin" "$stage/share" "$stage/lib"/*.la
printf '%s' "$manifest" >"$stage/versions.txt"
rm -rf "$prefix"
mv "$stage" "$prefix"
rm -rf "$work"
log "built in $(( $(date +%s) - start )) s"
echo "$prefix"
