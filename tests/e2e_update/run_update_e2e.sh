#!/usr/bin/env bash
# Runs the self-update end to end: the real program, driven by WebKitWebDriver, checks and
# installs releases from a local HTTPS server. All of it runs inside a network namespace
# of its own (only loopback) in which releases.tarno.app names 127.0.0.1, under Xvfb and
# a private session bus, with a throw-away HOME. The program under test is a writable
# copy; packages are signed with a key pair made for this run, which the test build
# accepts in place of the built-in key. Everything is removed on exit. The release server
# is tests/updater/https_server.py, which the updater's unit tests use too.
#
#   run_update_e2e.sh PROGRAM
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$1"

ns="tarno-e2eu-$$"
work="$(mktemp -d /tmp/tarno-e2eu.XXXXXX)"
cleanup() {
  # Whatever is left in our namespace is ours: the server, the driver, the program.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/www/tarno" "$work/home/run" "$work/keys"
chmod 700 "$work/home/run"
cp "$program" "$work/bin/tarno"
chmod 755 "$work/bin/tarno"
# It also records the program's exit code, which the exit test reads.
printf '#!/bin/sh\n"%s" "$@" &\nwait $!\necho $? >"%s"\n' "$work/bin/tarno" "$work/exit-code" >"$work/launch.sh"
chmod 755 "$work/launch.sh"

# A CA made for the run and the release server's certificate from it.
k="$work/keys"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Tarno-Test-CA \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  -keyout "$k/ca.key" -out "$k/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=releases.tarno.app \
  -keyout "$k/server.key" -out "$k/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:releases.tarno.app\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$k/server.ext"
openssl x509 -req -in "$k/server.csr" -CA "$k/ca.pem" -CAkey "$k/ca.key" -CAcreateserial -days 2 \
  -extfile "$k/server.ext" -out "$k/server.pem" 2>/dev/null

# Two key pairs: "release" stands in for the built-in key, "stranger" is any other key.
for name in release stranger; do
  minisign -G -W -p "$k/$name.pub" -s "$k/$name.key" >/dev/null
done

# The packages, each signed with a trusted comment naming a release and a platform.
platform="linux-$(uname -m)"
package() {  # package NAME KEY COMMENT: signs www/tarno/NAME/tarno-PLATFORM into NAME.sig.b64
  local file="$work/www/tarno/$1/tarno-$platform"
  minisign -S -s "$k/$2.key" -m "$file" -x "$work/$1.minisig" -t "$3" >/dev/null
  base64 -w0 "$work/$1.minisig" >"$work/$1.sig.b64"
}
for name in 0.7.0 stranger older other-platform not-a-program no-loader; do mkdir -p "$work/www/tarno/$name"; done
# The release: the program itself with a few bytes appended (it still runs, and the bytes
# tell the new file from the old). The packages that are to be refused are small programs
# (/bin/true with a few bytes appended), and one text file.
{ cat "$program"; printf 'tarno 0.7.0 update test\n'; } >"$work/www/tarno/0.7.0/tarno-$platform"
{ cat /bin/true; printf 'tarno 0.7.0 from a stranger\n'; } >"$work/www/tarno/stranger/tarno-$platform"
{ cat /bin/true; printf 'tarno 0.5.0, an old release\n'; } >"$work/www/tarno/older/tarno-$platform"
{ cat /bin/true; printf 'tarno 0.7.0 for another platform\n'; } >"$work/www/tarno/other-platform/tarno-$platform"
printf 'These are the release notes, not a prog.' >"$work/www/tarno/not-a-program/tarno-$platform"
# A program that names a loader this computer does not have, as a build for another C
# library would: it passes every check, and then cannot be started.
python3 - /bin/true "$work/www/tarno/no-loader/tarno-$platform" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
phoff, = struct.unpack_from("<Q", data, 0x20)
phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
for i in range(phnum):
    at = phoff + i * phentsize
    if struct.unpack_from("<I", data, at)[0] == 3:  # PT_INTERP
        offset, size = struct.unpack_from("<QxxxxxxxxxxxxxxxxQ", data, at + 8)
        data[offset : offset + size] = b"/nonexistent/ld.so".ljust(size, b"\0")
open(sys.argv[2], "wb").write(data)
EOF
package 0.7.0 release "tarno 0.7.0 $platform"
package stranger stranger "tarno 0.7.0 $platform"
package older release "tarno 0.5.0 $platform"
package other-platform release "tarno 0.7.0 linux-other"
package not-a-program release "tarno 0.7.0 $platform"
package no-loader release "tarno 0.7.0 $platform"

ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
printf '127.0.0.1 localhost\n127.0.0.1 releases.tarno.app\n' >"/etc/netns/$ns/hosts"

ip netns exec "$ns" python3 "$here/../updater/https_server.py" "$work/www" "$k/server.pem" "$k/server.key" \
  --port 443 --log "$work/requests.log" >"$work/server.out" &
disown  # ended by the clean-up, quietly
# It prints its port once it listens; on a loaded machine python takes a while to start.
for _ in $(seq 600); do [ -s "$work/server.out" ] && break; sleep 0.1; done
[ -s "$work/server.out" ] || { echo "the release server did not start within 60 s"; exit 1; }

h="$work/home"
ip netns exec "$ns" env HOME="$h" XDG_CONFIG_HOME="$h/.config" XDG_DATA_HOME="$h/.local/share" \
  XDG_CACHE_HOME="$h/.cache" XDG_RUNTIME_DIR="$h/run" NO_AT_BRIDGE=1 \
  CURL_CA_BUNDLE="$k/ca.pem" TARNO_TEST_UPDATER_PUBKEY="$(base64 -w0 "$k/release.pub")" \
  PLATFORM="$platform" timeout 840 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session -- node "$here/update_e2e.mjs" "$work"
