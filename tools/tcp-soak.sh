#!/usr/bin/env bash
# Soak of the TCP server: `zorvik /start:TCPSERVER` on a test project with a private runtime
# folder, listening on the loopback only, while rounds of loopback clients connect, greet as
# random kinds, negotiate and drop (clean close, reset, mid-greeting, mid-frame). Fails unless
# the server's resident memory and open descriptors stay flat after the warm-up and its log
# holds no exception.
#   --seconds=N   how long the rounds go on (default 600)
#   --clients=N   clients per round (default 500)
#   --build=DIR   the build folder with zorvik and zorvik-tcp-soak-client (default build/release)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=600
clients=500
build=build/release
for arg in "$@"; do
  case "$arg" in
    --seconds=*) seconds="${arg#*=}" ;;
    --clients=*) clients="${arg#*=}" ;;
    --build=*) build="${arg#*=}" ;;
    *) echo "usage: $0 [--seconds=N] [--clients=N] [--build=DIR]" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target zorvik zorvik-tcp-soak-client >/dev/null
server="$PWD/$build/src/zorvik"
client="$PWD/$build/src/tcp/loopback/zorvik-tcp-soak-client"

temp="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$temp"
}
trap cleanup EXIT

mkdir -p "$temp/bin" "$temp/run" "$temp/project"/{Config,Web,Hst,Alarm,Security,Log,Database}
chmod 700 "$temp/run"
printf '[Period]\r\nTCPServer=1\r\n[OEM]\r\nSplashWndTime=0\r\n' >"$temp/bin/Corvane32.ini"
export ZORVIK_HOME="$temp/bin" ZORVIK_CORE_SETTINGS="$temp/bin/Corvane32.ini" ZORVIK_RUNTIME_DIR="$temp/run"
# A small quarantine lets a sanitizer build's memory settle within the warm-up.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=4}"

listening=""
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  printf '[Options]\r\nCorvaneVersion=1\r\n[TCP]\r\nPort=%d\r\nBindAddress=127.0.0.1\r\n' "$port" \
    >"$temp/project/Test.app"
  "$server" --log-stderr "$temp/project/Test.app" /start:TCPSERVER >"$temp/zorvik.log" 2>&1 &
  pid=$!
  # A sanitizer build on a loaded machine may take long to start: a minute before giving up.
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=yes; break; fi
    if grep -q "Couldn't create socket" "$temp/zorvik.log" || ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  [ -n "$listening" ] && break
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
  pid=""
done
if [ -z "$listening" ]; then
  echo "tcp-soak: the server did not listen" >&2
  cat "$temp/zorvik.log" >&2
  exit 1
fi

status=0
"$client" --port "$port" --pid "$pid" --clients "$clients" --seconds "$seconds" || status=1
kill -TERM "$pid"
wait "$pid" || status=1
pid=""
if grep -n "Exception" "$temp/zorvik.log" >&2; then
  echo "tcp-soak: the server's log holds an exception" >&2
  # The dump files hold the stack; the folder goes with the cleanup.
  find "$temp/project" -path '*Dump*' -type f -exec cat {} + >&2 2>/dev/null || true
  status=1
fi
exit "$status"
