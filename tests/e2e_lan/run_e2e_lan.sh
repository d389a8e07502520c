#!/usr/bin/env bash
# Two real programs on a LAN of network namespaces, each driven through its page.
#
#   run_e2e_lan.sh PROGRAM ARTEFACT_DIR
#
# Hosts 1 and 2 each run an Xvfb display, a private session bus, a throw-away HOME and a
# WebKitWebDriver that starts the program; host 1 prefers the dark scheme, host 2 the
# light one. Host 3 runs only the node script that drives both drivers over the bridge.
# Screenshots and figures go to ARTEFACT_DIR. Everything else is removed on every exit.
# LAN_SCRIPT=other.mjs runs another driver script on the same setup (to try things out).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$(realpath "$1")"
artefacts="$2"
netns="$root/scripts/netns.sh"

prefix="$("$netns" prefix)"
work="$(mktemp -d /tmp/tarno-lan.XXXXXX)"
pids=()

cleanup() {
  local code=$?
  set +e
  # Politely first, so that Xvfb removes its lock and socket; netns.sh down kills the rest.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  "$netns" down "$prefix"
  umount "$work/small-disk" 2>/dev/null
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$artefacts"
# A download folder that fills up: a 2 MiB tmpfs, mounted before the hosts start so that
# their namespaces see it too.
mkdir "$work/small-disk"
mount -t tmpfs -o size=2m,mode=0755 tarno-small-disk "$work/small-disk"
"$netns" up "$prefix" 3

start_host() {
  local i=$1 theme=$2 name=$3
  local home="$work/home$i"
  mkdir -p "$home/Downloads" "$home/.config/app.tarno.Tarno" "$home/.cache" "$home/.local/share"
  mkdir -m 700 "$home/run"
  printf '{\n  "download_dir": "%s",\n  "display_name": "%s"\n}\n' "$home/Downloads" "$name" \
    >"$home/.config/app.tarno.Tarno/config.json"

  # A display number of our own: the lock files in /tmp are shared by every namespace
  # (Xvfb's -displayfd only probes sockets, which a namespace of its own never finds busy).
  local display="" n
  for n in $(seq $((200 + RANDOM % 200)) 600); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
  "$netns" exec "$prefix" "$i" Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb$i.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
  [ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb on host $i did not start" >&2; cat "$work/xvfb$i.log" >&2; exit 1; }
  echo "$display" >"$work/display$i"

  "$netns" exec "$prefix" "$i" env -i PATH="$PATH" DISPLAY="$display" HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 GTK_THEME="$theme" LANG=C.UTF-8 \
    dbus-run-session -- WebKitWebDriver --port=4444 --host="10.77.0.$i" \
    >"$work/driver$i.log" 2>&1 &
  pids+=($!)
}

start_host 1 Adwaita:dark "Host One"
start_host 2 Adwaita:light "Host Two"

# In the background, so that a signal to this script cleans up at once.
"$netns" exec "$prefix" 3 env TARNO_NETNS="$prefix" SMALL_DISK="$work/small-disk" DISPLAY1="$(cat "$work/display1")" DISPLAY2="$(cat "$work/display2")" \
  timeout 540 node "${LAN_SCRIPT:-$here/lan.mjs}" "$program" "$work" "$artefacts" &
pids+=($!)
status=0
wait $! || status=$?
if [ "$status" != 0 ]; then
  for i in 1 2; do echo "--- driver $i log (tail)"; tail -n 30 "$work/driver$i.log"; done
fi
exit "$status"
