#!/usr/bin/env bash
# The TCP server's update fan-out against a yardstick, in one invocation: 100 TCP clients
# (protocol 2, in processes of their own) subscribed to the same 1000 Real tags that a writer
# sets to their change time (CLOCK_MONOTONIC) over and over; then the same subscription on an
# OPC UA server of the pinned node-opcua (sampling on change, queue size 1), at a few change
# rates, the best one kept. Prints the settings, notifications delivered per second, p50 and
# p99 from change to receipt, and the ratio of the two rates. Ours runs a second time with one
# more client that subscribes 100000 array elements and closes, again every 2 s: the readers'
# p99 then shows what a large client costs the others, overall and apart for the changes made
# while it subscribes, in the second after each of its closes, and at other times, each
# against the p99 of the run without it.
#   --seconds=N    measured seconds of each run (default 10)
#   --clients=N    subscribed clients (default 100), in processes of 10
#   --tags=N       tags (default 1000)
#   --build=DIR    the Release build folder (default build/release)
#   --closing=N    subscriptions of the closing client (default 100000; 0: no second run)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=10
clients=100
tags=1000
build=build/release
warmup=3
closing=100000
for arg in "$@"; do
  case "$arg" in
    --seconds=*) seconds="${arg#*=}" ;;
    --clients=*) clients="${arg#*=}" ;;
    --tags=*) tags="${arg#*=}" ;;
    --build=*) build="${arg#*=}" ;;
    --closing=*) closing="${arg#*=}" ;;
    *) echo "usage: $0 [--seconds=N] [--clients=N] [--tags=N] [--build=DIR] [--closing=N]" >&2; exit 2 ;;
  esac
done
per_process=10
processes=$(( (clients + per_process - 1) / per_process ))

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zorvik zorvik-tcp-fanout-client >/dev/null
server="$PWD/$build/src/zorvik"
fanout="$PWD/$build/src/tcp/loopback/zorvik-tcp-fanout-client"
yardstick="$PWD/bench/opcua-fanout"
if [ ! -d "$yardstick/node_modules/node-opcua" ]; then
  (cd "$yardstick" && npm install --no-audit --no-fund >/dev/null)
fi

temp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$temp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "tcp-fanout: nothing listens on port $1" >&2
  return 1
}
# The closing client's output (or -) and the reader outputs -> "rate p50 p99 subscribing
# closing other": notifications per second, delays in ms, and the p99 of the changes made while
# the closing client subscribed, in the second after one of its closes, and at other times.
figures() {
  python3 - "$seconds" "$@" <<'PY'
import sys
seconds = float(sys.argv[1])
subscribing, closed = [], []
if sys.argv[2] != "-":
    with open(sys.argv[2]) as f:
        for line in f:
            word = line.split()
            if word and word[0] == "subscribing":
                subscribing.append((float(word[1]), float(word[2])))
            elif word and word[0] == "closed":
                closed.append(float(word[1]))
count = 0
delays = []
parts = {"subscribing": [], "closing": [], "other": []}
for name in sys.argv[3:]:
    with open(name) as f:
        for line in f:
            word = line.split()
            if not word:
                continue
            if word[0] == "count":
                count += int(word[1])
                continue
            # The yardstick's readers give the delay alone.
            delay, written = int(word[0]), float(word[1]) if len(word) > 1 else None
            delays.append(delay)
            if written is None:
                parts["other"].append(delay)
            elif any(a <= written <= b for a, b in subscribing):
                parts["subscribing"].append(delay)
            elif any(c <= written <= c + 1 for c in closed):
                parts["closing"].append(delay)
            else:
                parts["other"].append(delay)
def pick(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] / 1000.0 if values else float("nan")
print(f"{count / seconds:.0f} {pick(delays, 0.5):.2f} {pick(delays, 0.99):.2f} "
      f"{pick(parts['subscribing'], 0.99):.2f} {pick(parts['closing'], 0.99):.2f} {pick(parts['other'], 0.99):.2f}")
PY
}

# --- Ours -------------------------------------------------------------------------------
mkdir -p "$temp/bin" "$temp/run" "$temp/project"/{Config,Web,Hst,Alarm,Security,Log,Database}
chmod 700 "$temp/run"
printf '[Period]\r\nTCPServer=5\r\n[OEM]\r\nSplashWndTime=0\r\n' >"$temp/bin/Corvane32.ini"
{
  for ((i = 0; i < tags; ++i)); do echo "R$i Real"; done
  # The closing client's elements: four arrays of 32768.
  for ((i = 0; i < 4; ++i)); do echo "C$i Real[32767]"; done
} >"$temp/project/Database/tagl.txt"
# One run of ours; with an argument, a client of that many subscriptions closes every 2 s.
# Prints "rate p50 p99".
run_ours() {
  local subscriptions="${1:-0}"
  port="$(free_port)"
  # MaxTagsBySend caps what one flush hands a client; the yardstick's readers ask for no cap per
  # publish, so ours may hand every tag at once as well.
  printf '[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=%d\r\nBindAddress=127.0.0.1\r\nSendPeriod=10\r\nMaxTagsBySend=%d\r\nClientWaitResponse=1\r\n' "$port" "$tags" \
    >"$temp/project/Bench.app"
  ZORVIK_HOME="$temp/bin" ZORVIK_CORE_SETTINGS="$temp/bin/Corvane32.ini" ZORVIK_RUNTIME_DIR="$temp/run" \
    "$server" "$temp/project/Bench.app" /start:TCPSERVER >"$temp/zorvik.log" 2>&1 &
  zorvik_pid=$!
  pids+=("$zorvik_pid")
  wait_port "$port"
  rm -f "$temp"/ours.*
  readers=()
  for ((p = 0; p < processes; ++p)); do
    "$fanout" --role reader --port "$port" --tags "$tags" --clients "$per_process" --seconds "$seconds" \
      --warm-up "$warmup" >"$temp/ours.$p" &
    readers+=($!)
  done
  sleep 1
  "$fanout" --role writer --port "$port" --tags "$tags" --seconds "$((seconds + 2))" --warm-up "$warmup" \
    >"$temp/writer" &
  writer=$!
  closer=""
  if [ "$subscriptions" -gt 0 ]; then
    "$fanout" --role closer --port "$port" --subscriptions "$subscriptions" --seconds "$seconds" \
      --warm-up "$warmup" >"$temp/closer" &
    closer=$!
  fi
  for pid in "${readers[@]}"; do wait "$pid" || echo "tcp-fanout: a reader process failed" >&2; done
  wait "$writer" || echo "tcp-fanout: the writer failed" >&2
  if [ -n "$closer" ]; then wait "$closer" || echo "tcp-fanout: the closing client failed" >&2; fi
  kill -TERM "$zorvik_pid"; wait "$zorvik_pid" || true
  if [ -n "$closer" ]; then figures "$temp/closer" "$temp"/ours.*; else figures - "$temp"/ours.*; fi
}
read -r ours_rate ours_p50 ours_p99 _ < <(run_ours)
echo "ours: $ours_rate notifications/s, p50 $ours_p50 ms, p99 $ours_p99 ms"
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
if [ "$closing" -gt 0 ]; then
  read -r closing_rate closing_p50 closing_p99 while_subscribing while_closing otherwise < <(run_ours "$closing")
  echo "ours with a $closing-subscription client closing every 2 s ($(grep '^closes' "$temp/closer")):" \
    "$closing_rate notifications/s, p50 $closing_p50 ms, p99 $closing_p99 ms;" \
    "p99 of the changes made while it subscribes $while_subscribing ms, in the second after its close" \
    "$while_closing ms, at other times $otherwise ms"
  echo "ours, p99 with the closing client against without: overall $(ratio "$closing_p99" "$ours_p99")," \
    "while it subscribes $(ratio "$while_subscribing" "$ours_p99"), after its close $(ratio "$while_closing" "$ours_p99")," \
    "at other times $(ratio "$otherwise" "$ours_p99")"
fi

# --- The yardstick -------------------------------------------------------------------------
best_rate=0
best=""
for interval in 10 50 100; do
  port="$(free_port)"
  node "$yardstick/server.js" "$port" "$tags" "$interval" >"$temp/ua.ready" 2>"$temp/ua.log" &
  ua_pid=$!
  pids+=("$ua_pid")
  for _ in $(seq 600); do grep -q READY "$temp/ua.ready" 2>/dev/null && break; sleep 0.1; done
  rm -f "$temp"/ua.out.*
  uareaders=()
  for ((p = 0; p < processes; ++p)); do
    node "$yardstick/client.js" "$port" "$tags" "$per_process" 10 "$seconds" "$warmup" >"$temp/ua.out.$p" \
      2>>"$temp/ua.log" &
    uareaders+=($!)
  done
  for pid in "${uareaders[@]}"; do wait "$pid" || true; done
  kill -TERM "$ua_pid" 2>/dev/null || true
  wait "$ua_pid" 2>/dev/null || true
  read -r rate p50 p99 _ < <(figures - "$temp"/ua.out.*)
  echo "yardstick at a change every $interval ms: $rate notifications/s, p50 $p50 ms, p99 $p99 ms"
  if [ "$rate" -gt "$best_rate" ]; then best_rate=$rate; best="$interval $rate $p50 $p99"; fi
done
read -r ua_interval ua_rate ua_p50 ua_p99 <<<"$best"

echo "settings: $clients clients x $tags Real tags, $seconds s measured after $warmup s;" \
  "ours SendPeriod 10 ms, [Period] TCPServer 5 ms and MaxTagsBySend $tags, the yardstick publishing every" \
  "10 ms with no cap per publish, sampling on change, queue size 1, its best change interval $ua_interval ms"
echo "ours:      $ours_rate notifications/s, p50 $ours_p50 ms, p99 $ours_p99 ms"
if [ "$closing" -gt 0 ]; then
  echo "ours, a $closing-subscription client closing every 2 s: p99 $closing_p99 ms (goal: under 20 ms)"
fi
echo "yardstick: $ua_rate notifications/s, p50 $ua_p50 ms, p99 $ua_p99 ms"
python3 -c "import sys; o, u = float(sys.argv[1]), float(sys.argv[2]); print(f'ratio: {o / u:.1f} x (goal: 15 x; p99 goal: under 20 ms)' if u else 'ratio: the yardstick delivered nothing')" "$ours_rate" "$ua_rate"
