#!/usr/bin/env bash
# Runs one libFuzzer target for a while: scripts/fuzz.sh TARGET [SECONDS]
# Builds the fuzz configuration in build/fuzz (clang) on first use. The growing corpus
# stays in build/fuzz/corpus/TARGET; crash inputs land in build/fuzz/artifacts/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/fuzz.sh TARGET [SECONDS]   (targets: records, dest_path)"
target=${1:?$usage}
seconds=${2:-60}
build=build/fuzz

# One line per target: the executable's path in the build tree and its seed folder.
case "$target" in
  records) exe=tests/protocol_io/fuzz_records; seeds=tests/protocol_io/fuzz_seeds ;;
  dest_path) exe=tests/fileutil/fuzz_dest_path; seeds=tests/fileutil/fuzz_seeds ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNO_FUZZ=ON -DTARNO_PROGRAM=OFF
fi
ninja -C "$build" "$(basename "$exe")"

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
exec "$build/$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds"
