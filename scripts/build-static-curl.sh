#!/usr/bin/env bash
# Builds a minimal static libcurl for armhf from Debian's curl source package (with Debian's
# patches): HTTP and HTTPS only, OpenSSL for TLS, zlib for gzip, c-ares for name resolution.
# Debian's own static libcurl pulls in Kerberos, LDAP, libssh2, nghttp2, librtmp and more, several
# of which have no static form.
#
# Name resolution goes through c-ares, not the C library: a static executable cannot use the
# glibc name-service modules of the phone (other glibc, other ABI), so getaddrinfo() of host
# names would fail there. c-ares reads /etc/resolv.conf and /etc/hosts itself.
#
# Root certificates: none from the machine. No bundle or folder is compiled in and there is no
# fallback to OpenSSL's default places: the program hands every connection its own built-in set
# (src/holen/zertifikate.hpp), a trust store it builds once and shares, which a fallback would
# otherwise fill with whatever the machine has.
#
# Time width: Debian's armhf OpenSSL and c-ares are built with 32-bit time_t, and curl passes
# struct timeval to c-ares (ares_timeout), so curl is built with their width, not with
# -D_TIME_BITS=64 like the program. Nothing of curl's interface that the program uses carries a
# time_t (curl_getdate and struct curl_fileinfo do; the program uses neither).
#
# Usage: scripts/build-static-curl.sh PREFIX   (default build-armhf-deps/curl)
# Quick when PREFIX already holds a library built by this same script.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix="$(realpath -m "${1:-build-armhf-deps/curl}")"
work="$prefix.work"
jobs="${JOBS:-2}"
host=arm-linux-gnueabihf
multiarch_lib="/usr/lib/$host"

# The recipe: this script itself. A change of it rebuilds the library.
recipe="$(sha256sum "$0" | cut -d' ' -f1)"
if [ -f "$prefix/lib/libcurl.a" ] && [ "$(cat "$prefix/.recipe" 2>/dev/null)" = "$recipe" ]; then
    exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# `apt-get source` needs deb-src entries. Add them, mirroring the configured Debian deb entries
# (those for this release's suites), if there are none yet.
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "build-static-curl: adding source-package entries for $codename" >&2
    tmp="$(mktemp)"
    if [ -f /etc/apt/sources.list ]; then
        grep -E "^deb [^#]* $codename[-/a-z]* " /etc/apt/sources.list | sed 's/^deb /deb-src /' >>"$tmp" || true
    fi
    if [ -s "$tmp" ]; then
        "${sudo_cmd[@]}" cp "$tmp" /etc/apt/sources.list.d/tropfblick-deb-src.list
    fi
    : >"$tmp"
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] || continue
        # Copies each stanza of type deb whose suites belong to this release, as deb-src.
        awk -v rel="$codename" '
            function flush() {
                if (stanza != "" && is_deb && has_rel) print stanza "\n";
                stanza = ""; is_deb = 0; has_rel = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) is_deb = 1; $0 = "Types: deb-src" }
            /^Suites:/ { if ($0 ~ "[[:space:]]" rel) has_rel = 1 }
            { stanza = stanza (stanza == "" ? "" : "\n") $0 }
            END { flush() }' "$f" >>"$tmp"
    done
    if [ -s "$tmp" ]; then
        "${sudo_cmd[@]}" cp "$tmp" /etc/apt/sources.list.d/tropfblick-deb-src.sources
    fi
    rm -f "$tmp"
    "${sudo_cmd[@]}" apt-get update -q
fi

rm -rf "$work"
mkdir -p "$work"
(
    cd "$work"
    echo "build-static-curl: fetching Debian's curl source package" >&2
    apt-get -o APT::Sandbox::User=root source -q --only-source curl >/dev/null
)
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n1)"
[ -n "$src" ] || { echo "build-static-curl: no curl source tree" >&2; exit 1; }

cd "$src"
# The last two patches of the series turn the tree into Debian's GnuTLS and NSS flavours; the
# OpenSSL flavour is built without them, as Debian's own build does.
for p in 99_nss.patch 90_gnutls.patch; do
    if [ -f "debian/patches/$p" ]; then
        patch -s -R -p1 <"debian/patches/$p"
    fi
done
# Debian's patches touch configure.ac and Makefile.am.
echo "build-static-curl: regenerating the build files" >&2
autoreconf -fi >/dev/null 2>&1

echo "build-static-curl: configuring" >&2
export PKG_CONFIG_LIBDIR="$multiarch_lib/pkgconfig:/usr/share/pkgconfig"
export PKG_CONFIG_PATH=
./configure -q --host="$host" --prefix="$prefix" \
    CC="$host-gcc" CFLAGS="-O2 -g0" \
    --disable-shared --enable-static --disable-dependency-tracking \
    --with-openssl --with-zlib --enable-ares \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm --disable-ntlm-wb \
    --disable-unix-sockets --disable-netrc --disable-tls-srp --disable-doh --disable-websockets \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-librtmp \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-libssh2 \
    --without-libssh --without-wolfssh --without-gssapi --without-libgsasl \
    --without-ca-bundle --without-ca-path --without-ca-fallback

echo "build-static-curl: building" >&2
make -s -j"$jobs" -C lib >/dev/null
make -s -C lib install >/dev/null
make -s -C include install >/dev/null
make -s install-pkgconfigDATA install-binSCRIPTS >/dev/null
echo "$recipe" >"$prefix/.recipe"
cd /
rm -rf "$work"
echo "build-static-curl: $prefix/lib/libcurl.a" >&2
