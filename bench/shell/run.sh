#!/usr/bin/env bash
# Runs the event benchmark under Xvfb inside a network namespace of its own.
#   bench/shell/run.sh BUILD_DIR [EVENTS THREADS ROUNDS]
set -euo pipefail
bin="$1/bench/shell/shell_events_bench"
shift
ns="tarno-bench-$$"
home="$(mktemp -d)"
trap 'for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done; ip netns del "$ns" 2>/dev/null || true; rm -rf "$home"' EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" env HOME="$home" NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- "$bin" "$@" 2>&1 | grep -v '^dbus-daemon'
