#!/usr/bin/env bash
# Throughput under random packet loss: 256 MiB over one QUIC stream through our
# transport, next to plain TCP (iperf3) on the same link, at 0, 0.5, 2 and 5 % loss.
# Two network namespaces joined by a veth pair (10.77.3.1 <-> 10.77.3.2); nftables in
# each namespace drops that share of the packets arriving there, so both directions
# (data and acknowledgements) lose packets. The rule sees packets as the veth delivers
# them, after segmentation offload: one dropped packet is a whole GSO batch of QUIC
# packets or a whole TSO segment of TCP, up to 64 KB, for both alike. MB is 10^6 bytes.
# The machine may be shared: the load average is printed before and after. Needs root;
# creates its namespaces and always deletes them.
#
#   bench/transport/loss.sh BUILD_DIR      BUILD_DIR holds bench/transport/transport_bench
#   REPEAT=N   runs of each case (default 3); the median is shown
#   BYTES=N    bytes per run (default 268435456)
#   LOSSES="0 5 20 50"   the loss rates, in packets per 1,000
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:?usage: bench/transport/loss.sh BUILD_DIR}
BIN=$(realpath "$BUILD/bench/transport/transport_bench")
[ -x "$BIN" ] || { echo "build transport_bench first (ninja -C $BUILD transport_bench)" >&2; exit 1; }
command -v nft >/dev/null || { echo "nft is missing (scripts/setup.sh installs nftables)" >&2; exit 1; }
REPEAT=${REPEAT:-3}
BYTES=${BYTES:-268435456}
LIMIT=${STEP_LIMIT:-300}

P=tql$$
A=$P-a
B=$P-b
OUT=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$OUT"
}
trap cleanup EXIT INT TERM

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link add eth0 type veth peer name eth0 netns "$B"
ip -n "$A" addr add 10.77.3.1/24 dev eth0
ip -n "$B" addr add 10.77.3.2/24 dev eth0
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; ip -n "$ns" link set eth0 up; done

# loss PER_MILLE: every namespace drops that many of each 1,000 packets it receives on eth0.
loss() {
  for ns in "$A" "$B"; do
    ip netns exec "$ns" nft flush ruleset
    [ "$1" = 0 ] && continue
    ip netns exec "$ns" nft -f - <<EOF
table inet loss {
  chain in {
    type filter hook input priority 0; policy accept;
    iifname "eth0" numgen random mod 1000 < $1 drop
  }
}
EOF
  done
}

limited() { timeout -k 5 "$LIMIT" "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {printf "%.1f", v[int((NR+1)/2)]}'; }

# The server prints "PORT n" once it listens.
wait_port() {
  for _ in $(seq 400); do
    if grep -q '^PORT' "$1" 2>/dev/null; then awk '/^PORT/{print $2; exit}' "$1"; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}

quic_once() {
  local port rc=0
  ip netns exec "$A" "$BIN" quic-server >"$OUT/quic-server" 2>&1 &
  local srv=$!
  pids+=("$srv")
  port=$(wait_port "$OUT/quic-server")
  limited ip netns exec "$B" "$BIN" quic-client 10.77.3.1 "$port" "$BYTES" >"$OUT/quic-client" 2>&1 || rc=$?
  wait "$srv" 2>/dev/null || true
  [ "$rc" = 0 ] || { cat "$OUT/quic-client" >&2; echo 0; return; }
  # "quic  server   MB/s ...": the receiver's figure, from its first byte to the end.
  awk '$1 == "quic" && $2 == "server" {print $3; exit}' "$OUT/quic-server"
}

tcp_once() {
  local rc=0
  ip netns exec "$A" iperf3 -s -1 -B 10.77.3.1 >/dev/null 2>&1 &
  local srv=$!
  pids+=("$srv")
  for _ in $(seq 200); do
    [ -n "$(ip netns exec "$A" ss -Hltn 'sport = :5201')" ] && break
    sleep 0.05
  done
  limited ip netns exec "$B" iperf3 -c 10.77.3.1 -n "$BYTES" -J >"$OUT/iperf.json" 2>&1 || rc=$?
  wait "$srv" 2>/dev/null || true
  [ "$rc" = 0 ] || { echo 0; return; }
  python3 - "$OUT/iperf.json" <<'PY'
import json, sys
try:
    end = json.load(open(sys.argv[1]))["end"]
    e = end["sum_received"]
    print(e["bytes"] / e["seconds"] / 1e6)
    with open(sys.argv[1] + ".cc", "w") as f:
        f.write(end.get("sender_tcp_congestion", "?"))
except (ValueError, KeyError, ZeroDivisionError):
    print(0)
PY
}

echo "== $BYTES bytes over one stream under random loss in both directions, median of $REPEAT"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %12s %12s\n' "loss" "quic MB/s" "tcp MB/s"
for per_mille in ${LOSSES:-0 5 20 50}; do
  loss "$per_mille"
  quic=() tcp=()
  for _ in $(seq "$REPEAT"); do
    quic+=("$(quic_once)")
    tcp+=("$(tcp_once)")
  done
  printf '%-6s %12s %12s   (quic %s; tcp %s)\n' "$(awk -v m="$per_mille" 'BEGIN {printf "%.1f%%", m / 10}')" \
    "$(printf '%s\n' "${quic[@]}" | median)" "$(printf '%s\n' "${tcp[@]}" | median)" \
    "$(printf '%.0f ' "${quic[@]}")" "$(printf '%.0f ' "${tcp[@]}")"
done
echo "(tcp congestion control: $(cat "$OUT/iperf.json.cc" 2>/dev/null || echo unknown))"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
