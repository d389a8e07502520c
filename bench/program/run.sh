#!/usr/bin/env bash
# The real program against its engine, on one namespace LAN (three hosts on one bridge):
#   - one big file (1 GiB) sent by the headless node (bench/transfer/tarno_node), host 1 to 2;
#   - the node's send again with both real programs running idle beside it on the same
#     hosts: what the programs' processes cost the engine by running at all;
#   - the same file between two real programs on the same hosts, dropped on the receiver's
#     card and accepted through their pages (WebDriver), with the CPU seconds of every
#     process of each copy (program, web process, network process) during the transfer;
#   - the same CPU figures over an idle minute with one peer listed;
#   - exec to the first painted frame, warm;
#   - the engine's 256 MiB under random loss next to TCP (bench/transport/loss.sh).
# Source and destinations are on the same file system for both (FS=tmpfs, the default, or
# FS=disk for a disk-backed folder). A benchmark: the targets are printed beside the
# figures, nothing fails on them. Needs root.
#
#   bench/program/run.sh BUILD_DIR   BUILD_DIR: a build with TARNO_AUTOMATION=ON holding
#                                    tarno and bench/transfer/tarno_node
#   env: FS=tmpfs|disk  SIZE_MIB=1024  REPEAT=3  IDLE_SECONDS=60  STARTS=3  LOSS=1 (0 skips)
#        DNS=silent: the programs' name server takes queries and never answers, as on a LAN
#        without a way out (by default a query fails at once: the hosts have no route)
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")" && pwd)"
BUILD="$(realpath "${1:-build/bench}")"
PROGRAM="$BUILD/tarno"
NODE="$BUILD/bench/transfer/tarno_node"
FS=${FS:-tmpfs}
SIZE_MIB=${SIZE_MIB:-1024}
export REPEAT=${REPEAT:-3} IDLE_SECONDS=${IDLE_SECONDS:-60} STARTS=${STARTS:-3}
for f in "$PROGRAM" "$NODE"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done

case "$FS" in
  tmpfs) DATA="$(mktemp -d /dev/shm/tarno-bench.XXXXXX)" ;;
  disk) DATA="$(mktemp -d /var/tmp/tarno-bench.XXXXXX)" ;;
  *) echo "FS is tmpfs or disk" >&2; exit 2 ;;
esac
LAN_CLEANUP='rm -rf "$DATA"'
# shellcheck source=lan.sh
source "$here/lan.sh"
lan_up 3

limited() { timeout -k 5 "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "program benchmark: $SIZE_MIB MiB on $FS ($(stat -f -c %T "$DATA"))${DNS:+, DNS $DNS}, load average $(load)"
mkdir -p "$DATA/src" "$DATA/node" "$DATA/dl1" "$DATA/dl2"
FILE="$DATA/src/big.bin"
limited 300 head -c "$((SIZE_MIB << 20))" /dev/urandom >"$FILE"

# --- the headless node on the same link -----------------------------------------------------
lan_exec 2 "$NODE" receive "$DATA/node" >"$LAN_WORK/node-recv.log" 2>&1 &
LAN_PIDS+=($!)
for _ in $(seq 400); do grep -q '^port ' "$LAN_WORK/node-recv.log" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$LAN_WORK/node-recv.log")
[ -n "$port" ] || { cat "$LAN_WORK/node-recv.log" >&2; exit 1; }
NODE_RECV_PID=${LAN_PIDS[-1]}
# One send from host 1 to the node on host 2: prints "SECONDS CPU_SECONDS" (the sender's
# user + system time). program.mjs calls it too, with both programs running beside it.
cat >"$LAN_WORK/node-send" <<SEND
#!/bin/sh
rm -f "$DATA/node/big.bin"
/usr/bin/time -f "cpu %U %S" -o "$LAN_WORK/node-send.cpu" timeout -k 5 600 ip netns exec "$LAN_PREFIX-h1" \
  "$NODE" send "10.77.0.2:$port" "$FILE" >"$LAN_WORK/node-send.log" 2>&1 || { cat "$LAN_WORK/node-send.log" >&2; exit 1; }
cmp -s "$FILE" "$DATA/node/big.bin" || { echo "node: the received file differs" >&2; exit 1; }
rm -f "$DATA/node/big.bin"
echo "\$(awk '/^elapsed /{print \$2}' "$LAN_WORK/node-send.log") \$(awk '/^cpu /{print \$2 + \$3}' "$LAN_WORK/node-send.cpu")"
SEND
chmod +x "$LAN_WORK/node-send"
node_times=() node_cpu=()
for _ in $(seq "$REPEAT"); do
  read -r t c < <("$LAN_WORK/node-send")
  node_times+=("$t") node_cpu+=("$c")
done
echo "node: ${node_times[*]} s (sender CPU ${node_cpu[*]} s)"

# --- the real programs ------------------------------------------------------------------------
if [ "${DNS:-}" = silent ]; then lan_silent_dns 1 3; lan_silent_dns 2 3; fi
lan_host 1 "$DATA/dl1"
lan_host 2 "$DATA/dl2"
lan_exec 3 env NODE_SEND="$LAN_WORK/node-send" DOWNLOADS1="$DATA/dl1" DOWNLOADS2="$DATA/dl2" XVFB1="$(lan_xvfb_pid 1)" XVFB2="$(lan_xvfb_pid 2)" \
  timeout -k 5 $((900 + IDLE_SECONDS)) node "$here/program.mjs" "$LAN_WORK" "$FILE" "$LAN_WORK/figures.json" &
LAN_PIDS+=($!)
status=0
wait $! || status=$?
if [ "$status" != 0 ]; then
  for i in 1 2; do echo "--- driver $i log (tail)"; tail -n 20 "$LAN_WORK/driver$i.log"; done
  exit "$status"
fi
cmp -s "$FILE" "$DATA/dl2/big.bin" || { echo "programs: the received file differs" >&2; exit 1; }
kill "$NODE_RECV_PID" 2>/dev/null || true

echo
node "$here/report.mjs" "$LAN_WORK/figures.json" "$SIZE_MIB" "${node_times[*]}" "${node_cpu[*]}"
echo "load average at the end: $(load)"

# --- the engine under loss --------------------------------------------------------------------
echo
if [ "${LOSS:-1}" = 0 ]; then
  echo "loss: skipped (LOSS=0)"
else
  echo "engine under random loss, 256 MiB, next to TCP (target: at least TCP's rate):"
  limited 1800 "$LAN_ROOT/bench/transport/loss.sh" "$BUILD"
fi
