#!/usr/bin/env bash
# Soak of the whole demo: the run-time on a copy of examples/demo (a private runtime folder and
# a free loopback port) while a TCP client subscribed to every tag reads its updates, a client
# connects, writes 20 values and leaves, over and over, `zorvik set` writes a tag every few
# seconds and `zorvik stop`/`start` cycles the XDB and DRIVER tasks. The run-time's resident
# memory, descriptors and threads are sampled as it goes ("t=SECONDS rss=KB fds=N threads=N").
# Fails unless the resident memory at the end is within --max-growth-mb of what it was after
# the warm-up, the descriptors are back to theirs (give or take a client's), every command and client was served, the
# run-time closes cleanly and its log holds no exception.
#   --seconds=N          how long the load goes on (default 3600)
#   --cycle-seconds=N    a stop and start of XDB and DRIVER this often (default 300)
#   --set-seconds=N      a `zorvik set` this often (default 2)
#   --sample-seconds=N   a sample of the run-time this often (default 60)
#   --warm-up-seconds=N  the samples before this are the warm-up (default: two cycles)
#   --max-growth-mb=N    allowed growth after the warm-up (default 8)
#   --build=DIR          the build folder with zorvik and zorvik-demo-soak-client (default build/release)
#   --no-build           run the binaries of that folder as they are (a long soak beside your own builds)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=3600
cycle=300
set_every=2
sample_every=60
warm_up=""
max_growth_mb=8
build=build/release
compile=yes
for arg in "$@"; do
  case "$arg" in
    --seconds=*) seconds="${arg#*=}" ;;
    --cycle-seconds=*) cycle="${arg#*=}" ;;
    --set-seconds=*) set_every="${arg#*=}" ;;
    --sample-seconds=*) sample_every="${arg#*=}" ;;
    --warm-up-seconds=*) warm_up="${arg#*=}" ;;
    --max-growth-mb=*) max_growth_mb="${arg#*=}" ;;
    --build=*) build="${arg#*=}" ;;
    --no-build) compile="" ;;
    *) echo "usage: $0 [--seconds=N] [--cycle-seconds=N] [--set-seconds=N] [--sample-seconds=N] [--warm-up-seconds=N] [--max-growth-mb=N] [--build=DIR] [--no-build]" >&2
       exit 2 ;;
  esac
done
for value in "$seconds" "$cycle" "$set_every" "$sample_every" "$max_growth_mb" ${warm_up:+"$warm_up"}; do
  [[ "$value" =~ ^[1-9][0-9]*$ ]] || { echo "demo-soak: $value is no positive whole number" >&2; exit 2; }
done
warm_up="${warm_up:-$((2 * cycle))}"
if [ "$warm_up" -ge "$seconds" ]; then
  echo "demo-soak: the warm-up ($warm_up s) leaves nothing of the $seconds s to measure" >&2
  exit 2
fi

if [ -n "$compile" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target zorvik zorvik-demo-soak-client >/dev/null
fi
zorvik="$PWD/$build/src/zorvik"
client="$PWD/$build/src/tcp/loopback/zorvik-demo-soak-client"

temp="$(mktemp -d)"
pid=""
client_pid=""
cleanup() {
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then kill -TERM "$client_pid"; fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$temp"
}
trap cleanup EXIT

cp -r examples/demo "$temp/project"
cp examples/Corvane32.ini "$temp/Corvane32.ini"
mkdir -p "$temp/run"
chmod 700 "$temp/run"
export ZORVIK_CORE_SETTINGS="$temp/Corvane32.ini" ZORVIK_RUNTIME_DIR="$temp/run"

# Every tag of the tag list by the name a client gives it: the elements of arrays ("Name[N]"
# holds 0..N) and the members of class tags.
awk '
  /^[ \t]*(;|$)/ { next }
  $1 == "class" { classes[$2] = 1; next }
  {
    split($1, parts, ".")
    if (parts[1] in classes && index($1, ".") > 0) { members[parts[1]] = members[parts[1]] " " parts[2]; next }
    type = $2; last = -1
    if (match(type, /\[[0-9]+\]/)) { last = substr(type, RSTART + 1, RLENGTH - 2) + 0; type = substr(type, 1, RSTART - 1) }
    for (i = (last < 0 ? -1 : 0); i <= last; i++) {
      name = $1 (i < 0 ? "" : "[" i "]")
      if (type in classes) { n = split(members[type], list, " "); for (m = 1; m <= n; m++) print name "." list[m] }
      else print name
    }
  }' "$temp/project/Database/tagl.txt" >"$temp/names.txt"
echo "Second" >>"$temp/names.txt"
writes="FillCount,SimSetpoint,Pumps[0].Speed,Pumps[1].Speed,SimMainCounter"

listening=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  sed -i "s/^Port=.*/Port=$port/" "$temp/project/Demo.app"
  "$zorvik" "$temp/project/Demo.app" >"$temp/zorvik.out" 2>&1 &
  pid=$!
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=yes; break; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -n "$listening" ] && break
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  pid=""
done
if [ -z "$listening" ]; then
  echo "demo-soak: the run-time did not listen" >&2
  cat "$temp/zorvik.out" >&2
  exit 1
fi

"$client" --port "$port" --names "$temp/names.txt" --writes "$writes" --seconds "$seconds" >"$temp/client.out" 2>&1 &
client_pid=$!

sample() {
  local rss fds threads
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || rss=""
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || threads=""
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  if [ -z "$rss" ]; then echo "demo-soak: the run-time (pid $pid) is gone" >&2; return 1; fi
  echo "t=$1 rss=$rss fds=$fds threads=$threads"
  last_rss=$rss
  last_fds=$fds
}

status=0
failed_commands=0
start=$SECONDS
next_set=0
next_cycle=$cycle
next_sample=0
warm_rss=""
warm_fds=""
count=0
while [ $((SECONDS - start)) -lt "$seconds" ]; do
  now=$((SECONDS - start))
  if [ "$now" -ge "$next_sample" ]; then
    sample "$now" || { status=1; break; }
    if [ -z "$warm_rss" ] && [ "$now" -ge "$warm_up" ]; then warm_rss=$last_rss; warm_fds=$last_fds; fi
    next_sample=$((next_sample + sample_every))
  fi
  if [ "$now" -ge "$next_set" ]; then
    count=$((count + 1))
    if ! "$zorvik" set Operator "soak $count" >>"$temp/commands.out" 2>&1; then failed_commands=$((failed_commands + 1)); fi
    next_set=$((next_set + set_every))
  fi
  if [ "$now" -ge "$next_cycle" ]; then
    for command in "stop XDB" "stop DRIVER" "start XDB" "start DRIVER"; do
      # shellcheck disable=SC2086
      if ! "$zorvik" $command >>"$temp/commands.out" 2>&1; then failed_commands=$((failed_commands + 1)); fi
    done
    next_cycle=$((next_cycle + cycle))
  fi
  sleep 1
done
[ "$status" -eq 0 ] && sample "$((SECONDS - start))" || status=1

client_failed=""
if ! wait "$client_pid"; then status=1; client_failed=yes; fi
client_pid=""
cat "$temp/client.out"
if [ -n "$client_failed" ]; then
  echo "demo-soak: the clients failed; what the run-time logged about clients last:" >&2
  grep -h "TCPServer\|client" "$temp/project/Log/"*.log 2>/dev/null | tail -n 20 >&2 || true
fi
if [ "$failed_commands" -gt 0 ]; then
  echo "demo-soak: $failed_commands terminal commands failed:" >&2
  tail -n 20 "$temp/commands.out" >&2
  status=1
fi
if [ -n "$warm_rss" ] && [ -n "${last_rss:-}" ]; then
  growth=$((last_rss - warm_rss))
  echo "demo-soak: RSS $warm_rss kB after the warm-up, $last_rss kB at the end ($growth kB)"
  if [ "$growth" -gt $((max_growth_mb * 1024)) ]; then
    echo "demo-soak: the resident memory grew by more than $max_growth_mb MB after the warm-up" >&2
    status=1
  fi
  # The writing client's connection may be open at either sample.
  if [ "$last_fds" -gt $((warm_fds + 4)) ]; then
    echo "demo-soak: $((last_fds - warm_fds)) more descriptors open than after the warm-up" >&2
    status=1
  fi
fi
if ! "$zorvik" exit >>"$temp/commands.out" 2>&1; then
  echo "demo-soak: the run-time did not close on 'zorvik exit'" >&2
  status=1
fi
if ! wait "$pid"; then
  echo "demo-soak: the run-time exited with an error:" >&2
  tail -n 20 "$temp/zorvik.out" >&2
  status=1
fi
pid=""
if grep -n "Exception" "$temp/project/Log/"*.log >&2; then
  echo "demo-soak: the run-time's log holds an exception" >&2
  status=1
fi
exit "$status"
