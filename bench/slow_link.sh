#!/usr/bin/env bash
# Slow links, run by bench_slow_link: slow_link.sh <bench_slow_link> [--seconds N] [--rates "2 4 10 50"]
#   [--paths "relay direct"] [--codecs "h264 hevc"] [--delay MS] [--before DIR]
#
# --before DIR: DIR holds bench_slow_link and orvel-agent of another build; each configuration then
# runs with both, one after the other ("before" and "now" rows), so that both see the same machine.
#
#   ctl: controller's Point + host   10.77.0.1 eth0 --veth-- sl<pid>c  ] bench_slow_link --role wire:
#   tgt: target's Point + agent, server 10.77.0.2 eth0 --veth-- sl<pid>t ] a bridge, MS ms each way
#
# Each namespace's eth0 sends through tbf at the run's rate (a bottleneck buffer of 50 ms at that
# rate), so both directions are limited; the bridge in the first namespace adds the delay (the
# kernel here has no netem). Every configuration runs first without a rate limit (same delay): its
# glass-to-glass median plus a median frame's time on the link is the floor beside each limited run.
set -uo pipefail

prog=$1
shift
seconds=90 rates="2 4 10 50" paths="relay direct" codecs="h264 hevc" delay=20 before=""
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    --paths) paths=$2; shift 2 ;;
    --codecs) codecs=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    *) echo "usage: bench_slow_link [--seconds N] [--rates \"2 4 10 50\"] [--paths \"relay direct\"] [--codecs \"h264 hevc\"] [--delay MS]" >&2
       exit 2 ;;
  esac
done

skip() {
  echo "slow links: not run: $*"
  exit 0
}
if [ -n "$before" ] && { [ ! -x "$before/bench_slow_link" ] || [ ! -x "$before/orvel-agent" ]; }; then
  echo "slow links: $before lacks bench_slow_link or orvel-agent" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || skip "needs root to make network namespaces"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
command -v tc >/dev/null || skip "tc (iproute2) is not installed"

ns_c=osl$$-c
ns_t=osl$$-t
port_c=sl$$c
port_t=sl$$t
work=$(mktemp -d /tmp/orvel-slow-XXXXXX)
pids=()

cleanup() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "$ns_c" "$ns_t"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  ip link del "$port_c" 2>/dev/null || true
  ip link del "$port_t" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$ns_c" 2>"$work/err" || skip "ip netns add failed: $(head -n 1 "$work/err")"
ip netns add "$ns_t"
ip link add "$port_c" type veth peer name eth0 netns "$ns_c" 2>"$work/err" || skip "no veth: $(head -n 1 "$work/err")"
ip link add "$port_t" type veth peer name eth0 netns "$ns_t"
for ns in "$ns_c" "$ns_t"; do ip -n "$ns" link set lo up; done
ip -n "$ns_c" addr add 10.77.0.1/24 dev eth0
ip -n "$ns_t" addr add 10.77.0.2/24 dev eth0
for ns in "$ns_c" "$ns_t"; do ip -n "$ns" link set eth0 up; done
ip link set "$port_c" up
ip link set "$port_t" up
tc -n "$ns_c" qdisc replace dev eth0 root tbf rate 1mbit burst 4kb latency 50ms 2>"$work/err" \
  || skip "no tbf qdisc: $(head -n 1 "$work/err")"
tc -n "$ns_c" qdisc del dev eth0 root

"$prog" --role wire "$port_c" "$port_t" "$delay" 2>"$work/wire.err" &
pids+=($!)

# The round trip: the least of five connection attempts to a closed port (the refusal comes back
# after one).
rtt_ms() {
  ip netns exec "$ns_c" python3 -c '
import socket, time
best = 1e9
for _ in range(5):
    s = socket.socket()
    t = time.monotonic()
    try:
        s.connect(("10.77.0.2", 9))
    except OSError:
        pass
    best = min(best, time.monotonic() - t)
    s.close()
print(int(best * 1000 + 0.5))'
}
rtt=$(rtt_ms)
kill -0 "${pids[0]}" 2>/dev/null || skip "the delaying bridge did not start: $(head -n 1 "$work/wire.err")"
if [ "$rtt" -lt $((2 * delay - 2)) ] || [ "$rtt" -gt $((2 * delay + 30)) ]; then
  skip "the link's round trip is $rtt ms, not $((2 * delay)) ms"
fi

limit() {
  local rate=$1 ns burst
  for ns in "$ns_c" "$ns_t"; do
    if [ "$rate" = 0 ]; then
      tc -n "$ns" qdisc del dev eth0 root 2>/dev/null || true
    else
      # Tokens for 10 ms, at least two full frames.
      burst=$((rate * 1000000 / 8 / 100))
      ((burst < 3100)) && burst=3100
      tc -n "$ns" qdisc replace dev eth0 root tbf rate "${rate}mbit" burst "$burst" latency 50ms
    fi
  done
}

# run_one VARIANT RATE PATH CODEC BASE; VARIANT is "now" or "before".
run_one() {
  local variant=$1 rate=$2 path=$3 codec=$4 base=$5 d p=$prog agent=""
  if [ "$variant" = before ]; then
    p=$before/bench_slow_link
    agent=$before/orvel-agent
  fi
  d=$work/$variant-$rate-$path-$codec
  mkdir -p "$d"
  limit "$rate"
  ip netns exec "$ns_t" env ORVEL_AGENT_PROGRAM="$agent" timeout -k 5 $((seconds + 200)) "$p" --role target "$d" 10.77.0.2 \
    "$codec" "$seconds" >"$d/target.out" 2>&1 &
  local tpid=$!
  pids+=($tpid)
  ip netns exec "$ns_c" timeout -k 5 $((seconds + 150)) "$p" --role controller "$d" "$path" "$seconds" \
    >"$d/controller.out" 2>&1
  for _ in $(seq 300); do
    [ -e "$d/target.done" ] && break
    kill -0 "$tpid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$tpid" 2>/dev/null || true
  wait "$tpid" 2>/dev/null || true
  for pid in $(ip netns pids "$ns_t") $(ip netns pids "$ns_c"); do kill -KILL "$pid" 2>/dev/null || true; done
  local label=unlimited
  [ "$rate" = 0 ] || label="$rate Mbit/s"
  printf '%-6s %-11s %-6s %-5s ' "$variant" "$label" "$path" "$codec"
  if ! "$prog" --role report "$d" "$rate" "$base"; then
    tail -n 3 "$d/controller.out" "$d/target.out" | sed 's/^/    /'
  fi
  medians[$variant]=$(cat "$d/median" 2>/dev/null || echo 0)
  rm -rf "$d"
}

echo "slow links: the real agent on a 1920x1080 Xvfb scrolling every 1/60 s, balanced quality, 30 fps asked;"
echo "round trip $rtt ms (measured), $seconds s a run; times in ms; after the first 10 s unless 'first 10 s'"
printf '%-6s %-11s %-6s %-5s %7s %7s %7s %7s %6s %5s %6s %6s %6s %7s %5s %5s %4s\n' build link path codec g2g-p50 p99 \
  "10s-p50" "10s-max" floor gap shown/s sent/s Mbit/s kB/frm in-p50 in-p99 miss
variants=(now)
[ -n "$before" ] && variants=(before now)
declare -A medians bases
for path in $paths; do
  for codec in $codecs; do
    for v in "${variants[@]}"; do
      medians[$v]=0
      run_one "$v" 0 "$path" "$codec" 0
      bases[$v]=${medians[$v]}
    done
    for rate in $rates; do
      for v in "${variants[@]}"; do run_one "$v" "$rate" "$path" "$codec" "${bases[$v]}"; done
    done
  done
done
echo "g2g: a change of the marker until the host's first picture with it; 10s-p50/max: changes in the first 10 s;"
echo "floor: the run without a limit's median + a median frame's bytes at the link's rate; gap: the longest time"
echo "without a new picture; sent/s, Mbit/s, kB/frm: frames out of the agent; in: mouse_move until the pointer moved."
