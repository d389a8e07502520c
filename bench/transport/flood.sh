#!/usr/bin/env bash
# The receiver under a flood of connections that never say what they want, on a LAN of
# network namespaces (scripts/netns.sh): host 1 runs the headless receiver (tarno_node),
# hosts 2 and 3 attack it (transport_bench flood: connections that each hold an Offer that
# never completes and fill one-way streams), host 4 meanwhile sends it a file as a normal
# sender would. Prints the receiver's RSS before, during (peak) and after the flood, what
# the attackers achieved, and the normal transfer's time next to the same transfer without
# a flood. Needs root; everything is created here and always removed.
#
#   bench/transport/flood.sh BUILD_DIR     BUILD_DIR holds bench/transport/transport_bench
#                                          and bench/transfer/tarno_node
#   CONNECTIONS=N  attacking connections in all (default 200), STREAMS=N per connection
#   (default 100), FLOOD_SECONDS=N length of the flood (default 40), BYTES=N the normal file
#   (default 268435456)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:?usage: bench/transport/flood.sh BUILD_DIR}
BENCH=$(realpath "$BUILD/bench/transport/transport_bench")
NODE=$(realpath "$BUILD/bench/transfer/tarno_node")
CONNECTIONS=${CONNECTIONS:-200}
STREAMS=${STREAMS:-100}
FLOOD_SECONDS=${FLOOD_SECONDS:-40}
BYTES=${BYTES:-268435456}
NETNS=scripts/netns.sh
P=$($NETNS prefix)
WORK=$(mktemp -d /dev/shm/tarno-flood.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  $NETNS down "$P"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
$NETNS up "$P" 4 >/dev/null
RECEIVER=$($NETNS addr 1)

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.0f MiB", k / 1024}'; }

head -c "$BYTES" /dev/urandom > "$WORK/file.bin"
mkdir -p "$WORK/dst"
$NETNS exec "$P" 1 "$NODE" receive "$WORK/dst" > "$WORK/receiver.log" 2>&1 &
receiver=$!
pids+=("$receiver")
for _ in $(seq 400); do grep -q '^port ' "$WORK/receiver.log" && break; sleep 0.05; done
port=$(awk '/^port /{print $2; exit}' "$WORK/receiver.log")
[ -n "$port" ] || { cat "$WORK/receiver.log" >&2; exit 1; }

# send NAME: the normal transfer from host 4; prints its time.
send() {
  rm -f "$WORK/dst/"*
  timeout 300 "$NETNS" exec "$P" 4 "$NODE" send "$RECEIVER:$port" "$WORK/file.bin" > "$WORK/send-$1.log" 2>&1 ||
    { echo "the normal transfer $1 failed:" >&2; cat "$WORK/send-$1.log" >&2; exit 1; }
  cmp -s "$WORK/file.bin" "$WORK/dst/file.bin" || { echo "the normal transfer $1 arrived damaged" >&2; exit 1; }
  awk '/^elapsed /{print $2}' "$WORK/send-$1.log"
}

quiet=$(send quiet)
sleep 1
before=$(rss "$receiver")

per_host=$((CONNECTIONS / 2))
for h in 2 3; do
  $NETNS exec "$P" "$h" "$BENCH" flood "$RECEIVER" "$port" "$per_host" "$STREAMS" "$FLOOD_SECONDS" > "$WORK/flood-$h.log" 2>&1 &
  pids+=("$!")
done
flooders=("${pids[@]:1}")
peak=$before
sample() { while kill -0 "${flooders[0]}" 2>/dev/null || kill -0 "${flooders[1]}" 2>/dev/null; do
  r=$(rss "$receiver"); [ "$r" -gt "$peak" ] && peak=$r; echo "$peak" > "$WORK/peak"; sleep 0.2; done; }
sample &
sampler=$!
sleep 3
during=$(send during)
for p in "${flooders[@]}"; do wait "$p" || true; done
wait "$sampler" || true
peak=$(cat "$WORK/peak" 2>/dev/null || echo "$before")
sleep 3
after=$(rss "$receiver")

echo "== $CONNECTIONS attacking connections from two hosts, $STREAMS one-way streams each, for $FLOOD_SECONDS s"
for h in 2 3; do echo "host $h: $(cat "$WORK/flood-$h.log")"; done
echo "receiver RSS: before $(mib "$before"), peak during $(mib "$peak") (+$(mib $((peak - before)))), after $(mib "$after")"
awk -v q="$quiet" -v d="$during" -v b="$BYTES" \
  'BEGIN {printf "normal transfer of %d bytes: %.2f s alone (%.0f MB/s), %.2f s during the flood (%.0f MB/s)\n", b, q, b / q / 1e6, d, b / d / 1e6}'
