#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the run-time with the given arguments,
# or, without any, on the demo project (stop it with Ctrl+C).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./tools/install-packages.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target zorvik
export ZORVIK_CORE_SETTINGS="${ZORVIK_CORE_SETTINGS:-$PWD/examples/Corvane32.ini}"
if [ "$#" -eq 0 ]; then
  set -- examples/demo/Demo.app --log-stderr
fi
exec build/release/src/zorvik "$@"
