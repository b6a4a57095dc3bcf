#!/usr/bin/env bash
# Installs what is missing, builds Debug with AddressSanitizer and UndefinedBehaviorSanitizer
# (warnings are errors), runs every test, then runs the concurrency tests again under
# ThreadSanitizer. Exits non-zero on any failure.
#   --fuzz-seconds=N   how long each fuzz target mutates its corpus (default 10)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
fuzz_seconds=10
for arg in "$@"; do
  case "$arg" in
    --fuzz-seconds=*) fuzz_seconds="${arg#*=}" ;;
    *) echo "usage: $0 [--fuzz-seconds=N]" >&2; exit 2 ;;
  esac
done
./tools/install-packages.sh
jobs=$(nproc)

# The OPC UA client tests talk to a server of tools/opcua-peer; without node, npm or its
# packages they skip with a message that names the fix.
if command -v node >/dev/null && command -v npm >/dev/null; then
  if ! (cd tools/opcua-peer && npm ci --no-audit --no-fund --loglevel=error >/dev/null); then
    rm -rf tools/opcua-peer/node_modules
    echo "npm ci failed in tools/opcua-peer: the OPC UA peer tests will skip" >&2
  fi
else
  echo "nodejs or npm is missing: the OPC UA peer tests will skip" >&2
fi

# One PostgreSQL server for the database tests of both builds; they skip only when the server
# package is absent.
pg_status=0
pg_folder="$(./tools/pg-test-cluster.sh start)" || pg_status=$?
if [ "$pg_status" -eq 0 ]; then
  export ZORVIK_TEST_PG="$pg_folder"
  trap './tools/pg-test-cluster.sh stop "$pg_folder"' EXIT
elif [ "$pg_status" -ne 3 ]; then
  echo "The PostgreSQL test server did not start" >&2
  exit 1
fi

# Line tables are all a sanitizer's report needs; full debug information costs the two builds
# a third of their compile time.
# The benchmarks are compiled and linked here too (./bench.sh runs them in Release), so that a
# change that breaks one fails the suite.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZORVIK_WERROR=ON \
  -DZORVIK_SANITIZE="address;undefined" -DZORVIK_FUZZ_SECONDS="$fuzz_seconds" -DZORVIK_BENCH=ON
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"
# The TCP server under client churn: memory and descriptors stay flat (README: the long run).
./tools/tcp-soak.sh --seconds=60 --build=build/asan

# On a machine short of disk, the ThreadSanitizer build takes the room of the sanitizer build's
# intermediate files (its objects, archives and precompiled headers); its binaries stay.
if [ "$(df --output=avail -k build | tail -1)" -lt $((10 * 1024 * 1024)) ]; then
  echo "less than 10 GB of disk free: removing the objects, archives and precompiled headers of build/asan" >&2
  find build/asan \( -name '*.o' -o -name '*.a' -o -name '*.gch' \) -delete
fi

# Tests whose suite name contains "Concurrency" exercise locks and threads.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DZORVIK_WERROR=ON \
  -DZORVIK_SANITIZE="thread" -DZORVIK_FUZZ=OFF -DZORVIK_CONCURRENCY_TESTS_ONLY=ON
cmake --build build/tsan -j "$jobs"
# Child processes (the real zorvik) inherit the suppressions.
TSAN_OPTIONS="suppressions=$PWD/tools/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -R Concurrency
