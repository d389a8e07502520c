#!/usr/bin/env bash
# Transfer benchmark between two network namespaces joined by one veth pair
# (10.77.2.1 <-> 10.77.2.2): one 1 GiB file and a folder of 10,000 files of 4 KiB, sent
# by tarno_node, by scp (a throw-away sshd in the receiving namespace) and over plain TCP
# (iperf3; tar into a bare socket) as the ceiling. MB is 10^6 bytes. Needs root; the
# namespaces and every file are created here and always removed.
#
#   bench/transfer/run.sh [BUILD_DIR]      BUILD_DIR holds bench/transfer/tarno_node
#   REPEAT=N                               runs of each case (default 3); the median is shown
#
# Every step runs under a time limit (STEP_LIMIT seconds, default 300; a listener that is
# not up within 20 s ends the run): a step that hangs ends the run with its name.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."

BUILD=${1:-build/release}
NODE=$(realpath "$BUILD/bench/transfer/tarno_node")
REPEAT=${REPEAT:-3}
BIG_BYTES=$((1 << 30))
SMALL_COUNT=10000
SMALL_BYTES=4096
P=tb$$
A=$P-a
B=$P-b
ADDR_A=10.77.2.1
ADDR_B=10.77.2.2
WORK=$(mktemp -d /dev/shm/tarno-bench.XXXXXX)
PIDS=()
MADE_RUN_SSHD=0

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$WORK"
  [ "$MADE_RUN_SSHD" = 1 ] && rmdir /run/sshd 2>/dev/null || true
}
trap cleanup EXIT INT TERM

STEP_LIMIT=${STEP_LIMIT:-300}

# limited SECONDS CMD...: CMD under a time limit; a step over its limit ends the run.
limited() {
  local s=$1 rc=0
  shift
  timeout -k 5 "$s" "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then echo "step over its ${s} s limit: $*" >&2; exit 1; fi
  return "$rc"
}
in_a() { limited "$STEP_LIMIT" ip netns exec "$A" "$@"; }
in_b() { limited "$STEP_LIMIT" ip netns exec "$B" "$@"; }
now() { date +%s.%N; }
# listening NS PORT: waits until a TCP listener is up on PORT in NS.
listening() {
  local ns=$1 port=$2
  for _ in $(seq 200); do
    [ -n "$(ip netns exec "$ns" ss -Hltn "sport = :$port")" ] && return 0
    sleep 0.1
  done
  echo "no listener on port $port in $ns after 20 s" >&2
  exit 1
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

# --- the link: both veth ends are made inside the namespaces ------------------------------
ip netns add "$A"
ip netns add "$B"
ip -n "$A" link add eth0 type veth peer name eth0 netns "$B"
ip -n "$A" addr add "$ADDR_A/24" dev eth0
ip -n "$B" addr add "$ADDR_B/24" dev eth0
for ns in "$A" "$B"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up
done

# --- data ------------------------------------------------------------------------------------
mkdir -p "$WORK/src/small"
limited "$STEP_LIMIT" head -c "$BIG_BYTES" /dev/urandom > "$WORK/src/big.bin"
limited "$STEP_LIMIT" python3 - "$WORK/src/small" "$SMALL_COUNT" "$SMALL_BYTES" <<'EOF'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
        f.write(os.urandom(size))
EOF

fresh_dst() { rm -rf "$WORK/dst"; mkdir -p "$WORK/dst"; }
check_big() { cmp -s "$WORK/src/big.bin" "$1" || { echo "MISMATCH: $1" >&2; exit 1; }; }
check_small() {
  local n
  n=$(find "$1" -type f | wc -l)
  [ "$n" -eq "$SMALL_COUNT" ] || { echo "MISMATCH: $n files in $1" >&2; exit 1; }
  diff -rq "$WORK/src/small" "$1" >/dev/null || { echo "MISMATCH: contents of $1" >&2; exit 1; }
}

declare -A RESULT

# --- tarno -----------------------------------------------------------------------------------
# run_tarno KEY [WORKERS]: both nodes on the process-wide runtime (one worker per logical
# processor, as the program runs), or on a runtime of WORKERS workers.
run_tarno() {
  local key=$1 workers=${2:-} times port
  fresh_dst
  env ${workers:+TARNO_NODE_WORKERS=$workers} ip netns exec "$B" "$NODE" receive "$WORK/dst" > "$WORK/recv.log" 2>&1 &
  local rx=$!
  PIDS+=($rx)
  for _ in $(seq 400); do grep -q '^port ' "$WORK/recv.log" && break; sleep 0.05; done
  port=$(awk '/^port /{print $2; exit}' "$WORK/recv.log")
  [ -n "$port" ] || { cat "$WORK/recv.log" >&2; exit 1; }
  tarno_send() {
    limited "$STEP_LIMIT" env ${workers:+TARNO_NODE_WORKERS=$workers} ip netns exec "$A" "$NODE" send "$ADDR_B:$port" "$@" \
      > "$WORK/send.log" 2>&1 || { cat "$WORK/send.log" >&2; exit 1; }
    awk '/^elapsed /{print $2}' "$WORK/send.log"
  }
  times=()
  for _ in $(seq "$REPEAT"); do
    fresh_dst
    times+=("$(tarno_send "$WORK/src/big.bin")")
    check_big "$WORK/dst/big.bin"
  done
  RESULT[${key}_big]=$(printf '%s\n' "${times[@]}" | median)
  RESULT[${key}_big_all]="${times[*]}"
  times=()
  for _ in $(seq "$REPEAT"); do
    fresh_dst
    times+=("$(tarno_send "$WORK/src/small")")
    check_small "$WORK/dst/small"
  done
  RESULT[${key}_small]=$(printf '%s\n' "${times[@]}" | median)
  RESULT[${key}_small_all]="${times[*]}"
  kill "$rx" 2>/dev/null || true
  wait "$rx" 2>/dev/null || true
}
run_tarno tarno
run_tarno tarno1 1

# --- scp, and tar over ssh ------------------------------------------------------------------
limited 60 ssh-keygen -q -t ed25519 -N '' -f "$WORK/hostkey"
limited 60 ssh-keygen -q -t ed25519 -N '' -f "$WORK/userkey"
cat > "$WORK/sshd_config" <<EOF
ListenAddress $ADDR_B
Port 22
HostKey $WORK/hostkey
AuthorizedKeysFile $WORK/userkey.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile $WORK/sshd.pid
Subsystem sftp internal-sftp
EOF
if [ ! -d /run/sshd ]; then mkdir -p /run/sshd; MADE_RUN_SSHD=1; fi
ip netns exec "$B" /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2> "$WORK/sshd.log" &
PIDS+=($!)
SSH_OPTS=(-i "$WORK/userkey" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o BatchMode=yes
  -o ConnectTimeout=10)
listening "$B" 22
limited 60 ip netns exec "$A" ssh "${SSH_OPTS[@]}" "root@$ADDR_B" true

timed() { local t0; t0=$(now); "$@"; echo "$(now) - $t0" | bc; }
times=()
for _ in $(seq "$REPEAT"); do
  fresh_dst
  times+=("$(timed in_a scp -q "${SSH_OPTS[@]}" "$WORK/src/big.bin" "root@$ADDR_B:$WORK/dst/")")
  check_big "$WORK/dst/big.bin"
done
RESULT[scp_big]=$(printf '%s\n' "${times[@]}" | median)
times=()
for _ in $(seq "$REPEAT"); do
  fresh_dst
  times+=("$(timed in_a scp -q -r "${SSH_OPTS[@]}" "$WORK/src/small" "root@$ADDR_B:$WORK/dst/")")
  check_small "$WORK/dst/small"
done
RESULT[scp_small]=$(printf '%s\n' "${times[@]}" | median)
tar_ssh() { tar -C "$WORK/src" -cf - small | in_a ssh "${SSH_OPTS[@]}" "root@$ADDR_B" "tar -C $WORK/dst -xf -"; }
times=()
for _ in $(seq "$REPEAT"); do
  fresh_dst
  times+=("$(timed tar_ssh)")
  check_small "$WORK/dst/small"
done
RESULT[tarssh_small]=$(printf '%s\n' "${times[@]}" | median)

# --- plain TCP -------------------------------------------------------------------------------
ip netns exec "$B" iperf3 -s -B "$ADDR_B" > /dev/null 2>&1 &
PIDS+=($!)
listening "$B" 5201
mbps=()
for _ in $(seq "$REPEAT"); do
  mbps+=("$(in_a iperf3 -c "$ADDR_B" -n "$BIG_BYTES" -J | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8e6)')")
done
RESULT[tcp_big_mbs]=$(printf '%s\n' "${mbps[@]}" | median)

# tar into a bare TCP socket, untarred on the other side: no encryption, no per-file replies.
# The listener gives up after 60 s without a connection or without data.
tcp_small() {
  fresh_dst
  ( in_b python3 -c '
import socket, sys
s = socket.create_server(("'"$ADDR_B"'", 5202))
s.settimeout(60)
c, _ = s.accept()
c.settimeout(60)
out = sys.stdout.buffer
while True:
    b = c.recv(1 << 20)
    if not b: break
    out.write(b)
' | limited "$STEP_LIMIT" tar -C "$WORK/dst" -xf - ) &
  local rx=$!
  listening "$B" 5202
  local t0; t0=$(now)
  in_a bash -c "tar -C '$WORK/src' -cf - small > /dev/tcp/$ADDR_B/5202"
  wait "$rx" || { echo "the TCP receiver failed" >&2; exit 1; }
  echo "$(now) - $t0" | bc
}
times=()
for _ in $(seq "$REPEAT"); do
  times+=("$(tcp_small)")
  check_small "$WORK/dst/small"
done
RESULT[tcp_small]=$(printf '%s\n' "${times[@]}" | median)

# --- report ----------------------------------------------------------------------------------
mb() { echo "scale=1; $BIG_BYTES / $1 / 1000000" | bc; }
fps() { echo "scale=0; $SMALL_COUNT / $1" | bc; }
echo
echo "one veth pair, $REPEAT runs each, medians (MB = 10^6 bytes)"
printf '%-24s %12s %14s\n' "" "1 GiB file" "10,000 x 4 KiB"
printf '%-24s %8s MB/s %8.2f s %6s files/s\n' "tarno (QUIC)" "$(mb "${RESULT[tarno_big]}")" \
  "${RESULT[tarno_small]}" "$(fps "${RESULT[tarno_small]}")"
printf '%-24s %8s MB/s %8.2f s %6s files/s\n' "tarno, 1-worker runtime" "$(mb "${RESULT[tarno1_big]}")" \
  "${RESULT[tarno1_small]}" "$(fps "${RESULT[tarno1_small]}")"
printf '%-24s %8s MB/s %8.2f s %6s files/s\n' "scp / scp -r" "$(mb "${RESULT[scp_big]}")" \
  "${RESULT[scp_small]}" "$(fps "${RESULT[scp_small]}")"
printf '%-24s %13s %8.2f s %6s files/s\n' "tar over ssh" "" "${RESULT[tarssh_small]}" "$(fps "${RESULT[tarssh_small]}")"
printf '%-24s %8.1f MB/s %8.2f s %6s files/s\n' "plain TCP (iperf3 / tar)" "${RESULT[tcp_big_mbs]}" \
  "${RESULT[tcp_small]}" "$(fps "${RESULT[tcp_small]}")"
echo "tarno runs (s): big ${RESULT[tarno_big_all]}; small ${RESULT[tarno_small_all]}"
echo "tarno 1-worker runs (s): big ${RESULT[tarno1_big_all]}; small ${RESULT[tarno1_small_all]}"
