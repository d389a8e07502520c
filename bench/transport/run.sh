#!/usr/bin/env bash
# Throughput of the QUIC transport between two network namespaces joined by a veth
# pair (10.77.1.1 <-> 10.77.1.2), next to plain TCP (iperf3) and TLS 1.3 over TCP
# (GnuTLS) on the same link, then memory per connection. Needs root; creates its
# namespaces and always deletes them.
#
#   bench/transport/run.sh [BUILD_DIR] [BYTES]
set -euo pipefail
BUILD=${1:-build/bench}
BYTES=${2:-1073741824}
BIN=$BUILD/bench/transport/transport_bench
[ -x "$BIN" ] || { echo "build transport_bench first (ninja -C $BUILD transport_bench)"; exit 1; }

P=tqb$$
A=$P-a
B=$P-b
OUT=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$OUT"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip -n "$A" link add eth0 type veth peer name eth0 netns "$B"
ip -n "$A" addr add 10.77.1.1/24 dev eth0
ip -n "$B" addr add 10.77.1.2/24 dev eth0
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; ip -n "$ns" link set eth0 up; done

wait_port() {  # file -> port printed by a server
  for _ in $(seq 1 100); do
    if grep -q '^PORT' "$1" 2>/dev/null; then awk '/^PORT/{print $2}' "$1"; return; fi
    sleep 0.05
  done
  echo "server did not start" >&2; exit 1
}

echo "== $BYTES bytes over one stream, veth between two namespaces"

ip netns exec "$A" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
pids+=($!)
sleep 0.3
ip netns exec "$B" iperf3 -c 10.77.1.1 -p 5201 -n "$BYTES" -J >"$OUT/iperf.json"
python3 - "$OUT/iperf.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
e = j["end"]
mbs = e["sum_received"]["bytes"] / e["sum_received"]["seconds"] / 1e6
cpu = e["cpu_utilization_percent"]
print(f"tcp   (iperf3) {mbs:8.1f} MB/s  cpu sender {cpu['host_total']:.0f} %  receiver {cpu['remote_total']:.0f} % of one core")
PY

ip netns exec "$A" "$BIN" tls-server 5301 >"$OUT/tls-server" &
pids+=($!)
wait_port "$OUT/tls-server" >/dev/null
ip netns exec "$B" "$BIN" tls-client 10.77.1.1 5301 "$BYTES"
wait "${pids[-1]}" || true
cat "$OUT/tls-server" | grep -v '^PORT'

ip netns exec "$A" "$BIN" quic-server >"$OUT/quic-server" &
pids+=($!)
port=$(wait_port "$OUT/quic-server")
ip netns exec "$B" "$BIN" quic-client 10.77.1.1 "$port" "$BYTES"
wait "${pids[-1]}" || true
cat "$OUT/quic-server" | grep -v '^PORT'

echo "== memory (loopback inside namespace $A)"
ip netns exec "$A" "$BIN" memory 100
