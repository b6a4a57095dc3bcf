#!/usr/bin/env bash
# Builds Release with the benchmarks and runs them; extra arguments go to every benchmark binary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./tools/install-packages.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF -DZORVIK_BENCH=ON
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/zorvik_bench_*; do
  [ -x "$b" ] && "$b" "$@"
done
