#!/usr/bin/env bash
# Installs what is missing, builds Release and starts the run-time with the given arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
./tools/install-packages.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target zorvik
exec build/release/src/zorvik "${@:---help}"
