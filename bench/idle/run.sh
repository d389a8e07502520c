#!/usr/bin/env bash
# What an idle copy costs, and how soon it shows its page (needs root).
#
#   bench/idle/run.sh PROGRAM [SECONDS] [OUT_DIR]
#
# Two copies on a LAN of network namespaces (scripts/netns.sh), each with its own Xvfb
# display (1280x800, black root, no window manager), session bus and throw-away HOME, so
# that each lists the other. Prints for host 1:
#   - start-up: seconds from the program's exec to its window on screen ("mapped") and to
#     the page's first frame ("painted"), watched on the display; STARTS=N starts the
#     copy N times (the later starts are warm) and prints each;
#   - idle: after WARMUP seconds (default 15), CPU seconds and per cent of one core of the
#     program, its web and network processes and Xvfb over SECONDS (default 60), per
#     process, per copy and with the display, and the load average at start and end.
# ALONE=1 starts host 1 only (no peer: the page shows its radar).
# PROGRAM_ENV="VAR=VALUE ..." adds variables to both copies' environment (to compare
# settings). OUT_DIR (default: none) gets a screenshot of host 1 at the end (idle-host1.png), to see
# that the peer was listed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$(realpath "$1")"
seconds="${2:-60}"
out="${3:-}"
warmup="${WARMUP:-15}"
starts="${STARTS:-1}"
netns="$root/scripts/netns.sh"

prefix="$("$netns" prefix)"
work="$(mktemp -d /tmp/tarno-idle.XXXXXX)"
pids=()
cleanup() {
  local code=$?
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  sleep 0.5
  "$netns" down "$prefix"
  rm -rf "$work"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$netns" up "$prefix" 2
hz=$(getconf CLK_TCK)
btime=$(awk '/^btime/ {print $2}' /proc/stat)

start_display() {
  local i=$1 display="" n
  for n in $(seq $((600 + RANDOM % 200)) 999); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
  "$netns" exec "$prefix" "$i" Xvfb "$display" -br -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb$i.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/xvfb$i.pid"
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
  [ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb on host $i did not start" >&2; exit 1; }
  echo "$display" >"$work/display$i"
}

host_env() {
  local i=$1
  local home="$work/home$i"
  echo env -i PATH="$PATH" DISPLAY="$(cat "$work/display$i")" HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
    NO_AT_BRIDGE=1 LANG=C.UTF-8 ${PROGRAM_ENV:-}
}

start_program() {
  local i=$1
  local home="$work/home$i"
  if [ ! -d "$home" ]; then
    mkdir -p "$home/Downloads" "$home/.config/app.tarno.Tarno" "$home/.cache" "$home/.local/share"
    mkdir -m 700 "$home/run"
    printf '{\n  "download_dir": "%s",\n  "display_name": "Host %s"\n}\n' "$home/Downloads" "$i" \
      >"$home/.config/app.tarno.Tarno/config.json"
  fi
  # shellcheck disable=SC2046
  "$netns" exec "$prefix" "$i" $(host_env "$i") dbus-run-session -- "$program" >>"$work/program$i.log" 2>&1 &
  pids+=($!)
  echo $! >"$work/session$i.pid"
}

# The pids of host I's program, web process and network process (whichever exist).
host_pids() {
  local i=$1 pid exe
  for pid in $(ip netns pids "$prefix-h$i" 2>/dev/null); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe" in
      "$program") echo "program $pid" ;;
      */WebKitWebProcess) echo "web $pid" ;;
      */WebKitNetworkProcess) echo "network $pid" ;;
    esac
  done
}

ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

first_frame() {
  local run=$1 watcher
  # shellcheck disable=SC2046
  coproc WATCH { "$netns" exec "$prefix" 1 $(host_env 1) /usr/bin/python3 "$here/first_frame.py" 30; }
  watcher=$WATCH_PID
  sleep 0.3
  start_program 1
  local mapped="" painted="" word t
  while read -r word t <&"${WATCH[0]}"; do
    case "$word" in
      mapped) mapped=$t ;;
      painted) painted=$t ;;
    esac
  done
  wait "$watcher" 2>/dev/null || true
  local pid start exec_at
  pid=$(host_pids 1 | awk '$1 == "program" {print $2}')
  start=$(awk '{print $22}' "/proc/$pid/stat")
  exec_at=$(echo "$btime + $start / $hz" | bc -l)
  printf 'start-up %d: mapped %.2f s, painted %s s after exec\n' "$run" "$(echo "$mapped - $exec_at" | bc -l)" \
    "$([ "$painted" = none ] && echo none || printf '%.2f' "$(echo "$painted - $exec_at" | bc -l)")"
}

start_display 1
start_display 2
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$starts"); do
  if [ "$run" -gt 1 ]; then
    kill -TERM "$(host_pids 1 | awk '$1 == "program" {print $2}')"
    sleep 1
  fi
  first_frame "$run"
done
[ -n "${ALONE:-}" ] || start_program 2

sleep "$warmup"
declare -A before
hosts="1 2"
[ -z "${ALONE:-}" ] || hosts=1
for i in $hosts; do
  while read -r kind pid; do before[$i-$kind]="$pid $(ticks "$pid")"; done < <(host_pids "$i")
  before[$i-xvfb]="$(cat "$work/xvfb$i.pid") $(ticks "$(cat "$work/xvfb$i.pid")")"
done
sleep "$seconds"
echo "idle for $seconds s after ${warmup} s (CPU seconds, % of one core):"
for i in $hosts; do
  copy=0
  line="host $i:"
  for kind in program web network xvfb; do
    [ -n "${before[$i-$kind]:-}" ] || continue
    read -r pid t0 <<<"${before[$i-$kind]}"
    t1=$(ticks "$pid")
    cpu=$(echo "($t1 - $t0) / $hz" | bc -l)
    line+=$(printf ' %s %.2f s (%.1f %%)' "$kind" "$cpu" "$(echo "100 * $cpu / $seconds" | bc -l)")
    [ "$kind" = xvfb ] && copy_only=$copy
    copy=$(echo "$copy + $cpu" | bc -l)
  done
  echo "$line"
  printf 'host %s: copy %.1f %% of one core, with its display %.1f %%\n' "$i" \
    "$(echo "100 * ${copy_only:-$copy} / $seconds" | bc -l)" "$(echo "100 * $copy / $seconds" | bc -l)"
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -n "$out" ]; then
  mkdir -p "$out"
  cp "$work"/program*.log "$out/"
  # shellcheck disable=SC2046
  echo shot | "$netns" exec "$prefix" 1 $(host_env 1) /usr/bin/python3 "$here/first_frame.py" 0 "$out/idle-host1.png" >/dev/null
  echo "screenshot: $out/idle-host1.png"
fi
