# Sourced by the program benchmarks: a LAN of network namespaces (scripts/netns.sh) whose
# hosts run the real program under Xvfb, each with a private session bus, a throw-away
# HOME and a WebKitWebDriver on port 4444 that starts the program; a driver script on
# another host drives them. Everything is removed on every exit.
#
#   lan_up N                    hosts 1..N on one bridge (10.77.0.i), work folder $LAN_WORK
#   lan_host I DOWNLOADS        Xvfb, bus, HOME and driver on host I; the program saves to
#                               DOWNLOADS. $LAN_WORK/program$I is the program as the driver
#                               starts it: it notes its exec time and pid in $LAN_WORK/exec$I.
#   lan_exec I CMD...           CMD in host I
#   lan_xvfb_pid I              the pid of host I's Xvfb
#   lan_silent_dns I S          host I's name server is host S, which takes DNS queries and
#                               never answers: a LAN whose router has no way out (call it
#                               before anything runs in host I)
#
# Callers set PROGRAM (the program's path) before lan_host and may add their own clean-up
# to LAN_CLEANUP (a command run first on exit). PROGRAM_ENV="NAME=VALUE ..." adds to the
# programs' environment (to try WebKit's rendering switches, say); PAGE_CSS="RULES" adds
# style rules to both pages once they are listed (to try a change of the stylesheet);
# PAGE_JS="SCRIPT" runs a script on both pages then (say, setting a flag that a trial
# build of the page reads);
# DROP_PROGRESS=1 has the pages drop "transfer-progress" unread (what drawing it costs).

LAN_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
LAN_NETNS="$LAN_ROOT/scripts/netns.sh"
LAN_PREFIX=""
LAN_WORK=""
LAN_PIDS=()
LAN_ETC=()
LAN_CLEANUP=${LAN_CLEANUP:-}

lan_cleanup() {
  local code=$?
  set +e
  [ -n "$LAN_CLEANUP" ] && eval "$LAN_CLEANUP"
  # Politely first, so that Xvfb removes its lock and socket; netns.sh down kills the rest.
  for pid in "${LAN_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 25); do
    local alive=0
    for pid in "${LAN_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  [ -n "$LAN_PREFIX" ] && "$LAN_NETNS" down "$LAN_PREFIX"
  for d in "${LAN_ETC[@]}"; do rm -rf "$d"; done
  [ -n "$LAN_WORK" ] && rm -rf "$LAN_WORK"
  exit "$code"
}

lan_up() {
  LAN_PREFIX="$("$LAN_NETNS" prefix)"
  LAN_WORK="$(mktemp -d /tmp/tarno-bench.XXXXXX)"
  trap lan_cleanup EXIT
  trap 'exit 130' INT TERM
  "$LAN_NETNS" up "$LAN_PREFIX" "$1"
}

lan_exec() {
  local i=$1
  shift
  ip netns exec "$LAN_PREFIX-h$i" "$@"
}

lan_xvfb_pid() { cat "$LAN_WORK/xvfb$1.pid"; }

# ip netns exec puts /etc/netns/NAME/resolv.conf in place of /etc/resolv.conf for what
# it runs in NAME; the folder is removed on exit.
lan_silent_dns() {
  local i=$1 server=$2 etc="/etc/netns/$LAN_PREFIX-h$1"
  mkdir -p "$etc"
  LAN_ETC+=("$etc")
  printf 'nameserver 10.77.0.%s\noptions timeout:5 attempts:2\n' "$server" >"$etc/resolv.conf"
  if [ ! -e "$LAN_WORK/dns-sink" ]; then
    touch "$LAN_WORK/dns-sink"
    lan_exec "$server" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 53))
while True:
    s.recvfrom(4096)
' &
    LAN_PIDS+=($!)
  fi
}

lan_host() {
  local i=$1 downloads=$2
  local home="$LAN_WORK/home$i"
  mkdir -p "$home/.config/app.tarno.Tarno" "$home/.cache" "$home/.local/share" "$downloads"
  mkdir -m 700 "$home/run"
  printf '{\n  "download_dir": "%s",\n  "display_name": "Bench %s"\n}\n' "$downloads" "$i" \
    >"$home/.config/app.tarno.Tarno/config.json"
  # The driver starts this: one line "EXEC_NS PID" per start, then the program itself.
  cat >"$LAN_WORK/program$i" <<WRAP
#!/bin/sh
echo "\$(date +%s%N) \$\$" >>"$LAN_WORK/exec$i"
exec "$PROGRAM" "\$@"
WRAP
  chmod +x "$LAN_WORK/program$i"

  # A display number of our own: lock files in /tmp are shared by every namespace.
  local display="" n
  for n in $(seq $((600 + RANDOM % 200)) 999); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
  # Not through lan_exec: $! is then Xvfb itself (ip netns exec execs it).
  ip netns exec "$LAN_PREFIX-h$i" Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$LAN_WORK/xvfb$i.log" 2>&1 &
  LAN_PIDS+=($!)
  echo $! >"$LAN_WORK/xvfb$i.pid"
  for _ in $(seq 200); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
  [ -e "/tmp/.X11-unix/X${display#:}" ] || { echo "Xvfb on host $i did not start" >&2; cat "$LAN_WORK/xvfb$i.log" >&2; exit 1; }
  echo "$display" >"$LAN_WORK/display$i"

  lan_exec "$i" env -i PATH="$PATH" DISPLAY="$display" HOME="$home" \
    XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/run" NO_AT_BRIDGE=1 LANG=C.UTF-8 ${PROGRAM_ENV:-} \
    dbus-run-session -- WebKitWebDriver --port=4444 --host="10.77.0.$i" \
    >"$LAN_WORK/driver$i.log" 2>&1 &
  LAN_PIDS+=($!)
}
