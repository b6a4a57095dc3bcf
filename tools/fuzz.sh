#!/usr/bin/env bash
# The long form of fuzzing: builds the fuzz targets with clang's libFuzzer (coverage-guided,
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs one of them on a copy of its
# seed corpus, which grows with what libFuzzer finds.
#   tools/fuzz.sh                 lists the targets
#   tools/fuzz.sh TARGET [SECONDS] [libFuzzer options...]   (default 600 seconds)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./tools/install-packages.sh tools/debian-packages-runtime.txt tools/debian-packages-build.txt \
  tools/debian-packages-test.txt tools/debian-packages-fuzz.txt
build=build/libfuzzer
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZORVIK_TESTS=OFF \
  -DZORVIK_FUZZ=ON -DZORVIK_LIBFUZZER=ON -DZORVIK_SANITIZE="address;undefined;fuzzer-no-link" >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\(zorvik_fuzz_[a-z0-9_]*\):.*/\1/p' | sed 's/^zorvik_fuzz_//')
if [ "$#" -eq 0 ]; then
  echo "$targets"
  exit 0
fi
target="$1"
seconds="${2:-600}"
shift $(( $# < 2 ? $# : 2 ))
grep -qx "$target" <<<"$targets" || { echo "unknown fuzz target: $target" >&2; exit 2; }
cmake --build "$build" -j "$(nproc)" --target "zorvik_fuzz_$target"
binary=$(find "$build" -name "zorvik_fuzz_$target" -type f -perm -u+x | head -n 1)
seeds=$(find src -path "*/testdata/fuzz/$target" -type d | head -n 1)
work="$build/corpus/$target"
mkdir -p "$work"
cp -n "$seeds"/* "$work"/ 2>/dev/null || true
cd "$build"
exec "$OLDPWD/$binary" -max_total_time="$seconds" "$@" "corpus/$target"
