#!/usr/bin/env bash
# Installs what the run-time needs, builds Release and starts the run-time with the given
# arguments, or, without any, on the demo project (stop it with Ctrl+C). The terminal commands
# (./run.sh tasks, ./run.sh get Level ...) go straight to the built program.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
program=build/release/src/zorvik
export ZORVIK_CORE_SETTINGS="${ZORVIK_CORE_SETTINGS:-$PWD/examples/Corvane32.ini}"
case "${1:-}" in
  tasks | start | stop | exit | get | set | recipe | report | hash-password)
    if [ -x "$program" ]; then exec "$program" "$@"; fi ;;
esac
./tools/install-packages.sh tools/debian-packages-runtime.txt tools/debian-packages-build.txt
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target zorvik
if [ "$#" -eq 0 ] || [ "$*" = "--log-stderr" ]; then
  set -- examples/demo/Demo.app "$@"
fi
exec "$program" "$@"
