#!/usr/bin/env bash
# Big folders between two real programs on one namespace LAN, driven through their pages
# (WebDriver, Xvfb): for folders of 1,000, 10,000 and 18,000 small files, dropped on the
# receiver's card and accepted, it prints drop to offer dialog on the receiver, Accept to
# "transfer-done", the longest stall of each page, and the headless node's time for the
# same folder on the same link. Source and destinations are on tmpfs for both. A
# benchmark: the targets are printed beside the figures, nothing fails on them. Needs root.
#
#   bench/page/run.sh BUILD_DIR      a build with TARNO_AUTOMATION=ON holding tarno and
#                                    bench/transfer/tarno_node
#   env: COUNTS="1000 10000 18000"  FILE_BYTES=4096  REPEAT=1 (node runs per folder)
#        PERF_DIR=DIR: perf record of each copy's program and web process per transfer
#        PERF_ARGS: what perf record samples (default "-F 499 -g"); say,
#          "-e syscalls:sys_enter_ftruncate" for the size of every bitmap a web process
#          paints into, or "-k 1 -F 199 --call-graph dwarf" with PROGRAM_ENV="JSC_useJITDump=true
#          JSC_jitDumpDirectory=DIR WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1" and then
#          perf inject -j, which names the page's own functions in the profile
#        LOG_DIR=DIR: keeps each host's driver log (the programs' output) there
#        PROGRAM_ENV, PAGE_CSS, PAGE_JS, DROP_PROGRESS=1: see bench/program/lan.sh
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")" && pwd)"
BUILD="$(realpath "${1:-build/bench}")"
PROGRAM="$BUILD/tarno"
NODE="$BUILD/bench/transfer/tarno_node"
COUNTS=${COUNTS:-1000 10000 18000}
FILE_BYTES=${FILE_BYTES:-4096}
REPEAT=${REPEAT:-1}
for f in "$PROGRAM" "$NODE"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }; done

DATA="$(mktemp -d /dev/shm/tarno-bench.XXXXXX)"
LAN_CLEANUP='rm -rf "$DATA"; [ -n "${LOG_DIR:-}" ] && mkdir -p "$LOG_DIR" && cp "$LAN_WORK"/driver*.log "$LOG_DIR"/'
# shellcheck source=../program/lan.sh
source "$here/../program/lan.sh"
lan_up 3
limited() { timeout -k 5 "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "page benchmark: folders of $COUNTS files of $FILE_BYTES bytes on tmpfs, load average $(load)"

folders=()
for n in $COUNTS; do
  # Short names: an offer of 18,000 files must stay under the 1 MiB an offer may have.
  d="$DATA/src/f$n"
  mkdir -p "$d"
  limited 300 python3 - "$d" "$n" "$FILE_BYTES" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(d, f"{i:05d}"), "wb") as f:
        f.write(os.urandom(size))
PY
  folders+=("$d")
done

# --- the headless node, folder by folder ------------------------------------------------------
mkdir -p "$DATA/node"
lan_exec 2 "$NODE" receive "$DATA/node" >"$LAN_WORK/node-recv.log" 2>&1 &
LAN_PIDS+=($!)
for _ in $(seq 400); do grep -q '^port ' "$LAN_WORK/node-recv.log" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$LAN_WORK/node-recv.log")
[ -n "$port" ] || { cat "$LAN_WORK/node-recv.log" >&2; exit 1; }
# One send of a folder from host 1 to the node on host 2; prints its seconds. page.mjs
# calls it too, with both programs running beside it.
cat >"$LAN_WORK/node-send" <<SEND
#!/bin/sh
rm -rf "$DATA/node/"*
timeout -k 5 1200 ip netns exec "$LAN_PREFIX-h1" "$NODE" send "10.77.0.2:$port" "\$1" >"$LAN_WORK/node-send.log" 2>&1 ||
  { cat "$LAN_WORK/node-send.log" >&2; exit 1; }
rm -rf "$DATA/node/"*
awk '/^elapsed /{print \$2}' "$LAN_WORK/node-send.log"
SEND
chmod +x "$LAN_WORK/node-send"
NODE_RECV_PID=${LAN_PIDS[-1]}
declare -A NODE_S
for d in "${folders[@]}"; do
  times=()
  for _ in $(seq "$REPEAT"); do times+=("$("$LAN_WORK/node-send" "$d")"); done
  NODE_S[$d]=$(printf '%s\n' "${times[@]}" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
  echo "node, $(basename "$d"): ${times[*]} s"
done

# --- the real programs ------------------------------------------------------------------------
mkdir -p "$DATA/dl1" "$DATA/dl2"
lan_host 1 "$DATA/dl1"
lan_host 2 "$DATA/dl2"
lan_exec 3 env NODE_SEND="$LAN_WORK/node-send" DOWNLOADS2="$DATA/dl2" timeout -k 5 3600 node "$here/page.mjs" "$LAN_WORK" "$LAN_WORK/figures.json" \
  "${folders[@]}" &
LAN_PIDS+=($!)
status=0
wait $! || status=$?
if [ "$status" != 0 ]; then
  for i in 1 2; do echo "--- driver $i log (tail)"; tail -n 20 "$LAN_WORK/driver$i.log"; done
  exit "$status"
fi

kill "$NODE_RECV_PID" 2>/dev/null || true
node_args=()
for d in "${folders[@]}"; do node_args+=("${NODE_S[$d]}"); done
echo
node "$here/report.mjs" "$LAN_WORK/figures.json" "${node_args[@]}"
echo "load average at the end: $(load)"
