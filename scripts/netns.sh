#!/usr/bin/env bash
# A small LAN of network namespaces for tests and benchmarks (needs root).
#
#   scripts/netns.sh up PREFIX N         make hosts PREFIX-h1..hN on one bridge (in PREFIX-sw);
#                                        host i has eth0 = 10.77.0.i/24, lo up and a
#                                        multicast route, and no route off the bridge
#   scripts/netns.sh exec PREFIX I CMD.. run CMD in host I (exec: the pid is CMD's)
#   scripts/netns.sh addr I              print host I's address
#   scripts/netns.sh down PREFIX         kill what runs in PREFIX's namespaces, delete them
#   scripts/netns.sh run N CMD...        up with a fresh prefix, run CMD with
#                                        TARNO_NETNS=<prefix> in its environment, always down
#   scripts/netns.sh prefix              print a fresh prefix (unique per call)
#
# Everything is created inside namespaces of its own (the veth ends are made directly in
# them); the machine's own namespace is never touched. Use a fresh prefix per run so that
# parallel runs do not collide; "down" removes every namespace named PREFIX-*.
set -euo pipefail

die() { echo "netns.sh: $*" >&2; exit 2; }

fresh_prefix() { printf 'tn%x%04x' "$$" "$((RANDOM))"; }

ns_list() { ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1-(sw|h[0-9]+)$" || true; }

down() {
  local p=$1 ns pids
  for ns in $(ns_list "$p"); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null || true
  done
  for ns in $(ns_list "$p"); do
    ip netns del "$ns" 2>/dev/null || true
  done
}

up() {
  local p=$1 n=$2 i
  [[ $p =~ ^[A-Za-z0-9_]{1,20}$ ]] || die "bad prefix '$p'"
  [[ $n =~ ^[0-9]+$ && $n -ge 1 && $n -le 200 ]] || die "bad host count '$n'"
  [ -z "$(ns_list "$p")" ] || die "prefix '$p' is in use"
  ip netns add "$p-sw"
  ip -n "$p-sw" link set lo up
  ip -n "$p-sw" link add br0 type bridge
  # No multicast snooping: every host hears every mDNS packet at once.
  ip -n "$p-sw" link set br0 type bridge mcast_snooping 0 2>/dev/null || true
  ip -n "$p-sw" link set br0 up
  for i in $(seq 1 "$n"); do
    ip netns add "$p-h$i"
    ip -n "$p-sw" link add "p$i" type veth peer name eth0 netns "$p-h$i"
    ip -n "$p-sw" link set "p$i" master br0 up
    ip -n "$p-h$i" link set lo up
    ip -n "$p-h$i" addr add "10.77.0.$i/24" dev eth0
    ip -n "$p-h$i" link set eth0 up
    ip -n "$p-h$i" route add 224.0.0.0/4 dev eth0
  done
}

cmd=${1:-}
shift || true
case "$cmd" in
  up)
    [ $# -eq 2 ] || die "usage: up PREFIX N"
    p=$1
    up_ok=0
    # A half-built LAN is taken down again; the check of the prefix comes first so that
    # a prefix in use is never torn down here.
    [ -z "$(ns_list "$p")" ] || die "prefix '$p' is in use"
    trap '[ "$up_ok" = 1 ] || down "$p"' EXIT
    up "$p" "$2"
    up_ok=1
    ;;
  exec)
    [ $# -ge 3 ] || die "usage: exec PREFIX I CMD..."
    p=$1 i=$2
    shift 2
    exec ip netns exec "$p-h$i" "$@"
    ;;
  addr)
    [ $# -eq 1 ] || die "usage: addr I"
    echo "10.77.0.$1"
    ;;
  down)
    [ $# -eq 1 ] || die "usage: down PREFIX"
    down "$1"
    ;;
  run)
    [ $# -ge 2 ] || die "usage: run N CMD..."
    n=$1
    shift
    p=$(fresh_prefix)
    trap 'down "$p"' EXIT INT TERM
    up "$p" "$n"
    TARNO_NETNS=$p "$@"
    ;;
  prefix)
    fresh_prefix
    echo
    ;;
  *)
    sed -n '2,17p' "$0" >&2
    exit 2
    ;;
esac
