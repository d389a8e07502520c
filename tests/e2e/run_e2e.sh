#!/usr/bin/env bash
# Runs the end-to-end tests inside a network namespace of their own (only loopback, so
# the program's announcements never reach the machine's network), under Xvfb and a
# private session bus, with a throw-away HOME. Everything is removed on exit.
#
#   run_e2e.sh PROGRAM DIST_DIR X11_HELPER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
program="$1" dist="$2" helper="$3"

ns="tarno-e2e-$$"
home="$(mktemp -d /tmp/tarno-e2e-home.XXXXXX)"
cleanup() {
  # Whatever is left in our namespace is ours: the driver, the program, its helpers.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

mkdir -m 700 "$home/run"
ip netns add "$ns"
ip -n "$ns" link set lo up

ip netns exec "$ns" env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 \
  timeout 240 xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
  dbus-run-session -- node "$here/e2e.mjs" "$program" "$dist" "$helper"
