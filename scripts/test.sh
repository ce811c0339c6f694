#!/usr/bin/env bash
# The test command. In order, each stage stopping the run when it fails:
#   format  clang-format over every tracked *.cpp and *.h
#   build   everything (-Wall -Wextra -Werror), then every test
#   asan    the engine tests again under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan    the window tests, the ZIP, GZip and BZip2 writers' threads and the threaded extraction routes under
#           ThreadSanitizer
#   fuzz    each libFuzzer harness on a scratch copy of its corpus, for FUZZ_SECONDS each or, unset,
#           an equal share of FUZZ_BUDGET (360 s, at least 15 s each) so the stage stays bounded
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

stage_start=$SECONDS
trap 'echo "test: stage ${stage_name:-setup} failed" >&2' ERR
stage() {
  if [ -n "${stage_name:-}" ]; then
    echo "test: $stage_name done in $((SECONDS - stage_start)) s"
  fi
  stage_name=$1
  stage_start=$SECONDS
  [ -n "$stage_name" ] && echo "test: $stage_name"
  return 0
}

stage format
git -C "$root" ls-files -z -- '*.cpp' '*.h' | (cd "$root" && xargs -0 -r clang-format --dry-run --Werror)

stage build
"$root/scripts/build.sh" build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

stage asan
# -O1 keeps the assertions and the sanitizers' reports while running the tests about twice as fast
# as -O0. The real-size ZIP64 test is left to the normal build: its time goes to the outside tools
# inflating 4 GiB, and the threshold test covers the same records under the sanitizers.
"$root/scripts/build.sh" build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
  "-DCMAKE_C_FLAGS_DEBUG=-g -O1" -DKESTRAFIL_SANITIZE=ON -DKESTRAFIL_GUI=OFF -DKESTRAFIL_BENCH=OFF
# A malloc of more than any machine has fails as in a release build, for the library that asked to
# report (libarchive asks for 2^64 - 4 bytes on a damaged RAR header); as in the fuzz harnesses.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -L engine \
  -E 'ZipWriter.SeventyThousandEntries'

stage tsan
"$root/scripts/build.sh" build-tsan -DCMAKE_BUILD_TYPE=Debug -DKESTRAFIL_TSAN=ON \
  -DKESTRAFIL_BENCH=OFF -- forms_tests engine_tests
ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L forms
# The ZIP writer's worker threads and the threaded extraction routes.
TSAN_OPTIONS=suppressions=$root/tests/tsan.supp:halt_on_error=1 \
  "$root/build-tsan/tests/engine_tests" --gtest_filter='ZipThreads.*:DeflatePipeline.*:ZipRoutes.*:StreamThreads.*:ZipWriteBehind.*:BZip2Threads.*:BZip2Markers.*'

stage fuzz
"$root/scripts/build.sh" build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKESTRAFIL_FUZZ=ON -DKESTRAFIL_GUI=OFF -DKESTRAFIL_TESTS=OFF \
  -DKESTRAFIL_BENCH=OFF -- fuzz_harnesses
mapfile -t harnesses <"$root/build-fuzz/fuzz/harnesses.txt"
if ((${#harnesses[@]} == 0)); then
  echo "test: the fuzz build names no harness" >&2
  exit 1
fi
fuzz_seconds=${FUZZ_SECONDS:-$(((${FUZZ_BUDGET:-360} / ${#harnesses[@]}) > 15 ? (${FUZZ_BUDGET:-360} / ${#harnesses[@]}) : 15))}
# Every corpus folder belongs to a harness that is built; one without is a harness left undeclared.
for dir in "$root"/fuzz/corpus/*/; do
  name=$(basename "$dir")_fuzz
  if ! printf '%s\n' "${harnesses[@]}" | grep -qx "$name"; then
    echo "test: fuzz/corpus/$(basename "$dir") has no harness $name in the fuzz build" >&2
    exit 1
  fi
done
# The fuzzer adds what it finds to the folder it runs on: a scratch copy keeps fuzz/corpus as it is.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrafil-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for h in "${harnesses[@]}"; do
  corpus=$root/fuzz/corpus/${h%_fuzz}
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "test: $h has no seeds in fuzz/corpus/${h%_fuzz}" >&2
    exit 1
  fi
  mkdir "$scratch/$h"
  cp -R "$corpus/." "$scratch/$h/"
  log=$scratch/$h.log
  if ! (cd "$scratch" && "$root/build-fuzz/fuzz/$h" -max_total_time="$fuzz_seconds" -timeout=5 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch/$h-" "$scratch/$h") >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    # Keep what reproduces the fault: the scratch folder goes away on exit.
    mkdir -p "$root/build-fuzz/artifacts"
    find "$scratch" -maxdepth 1 -type f -name "$h-*" -exec cp {} "$root/build-fuzz/artifacts/" \;
    echo "test: $h failed; reproducers in build-fuzz/artifacts" >&2
    exit 1
  fi
  runs=$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" | cut -d' ' -f2)
  echo "test: $h: ${runs:-?} inputs in ${fuzz_seconds} s, $(ls "$corpus" | wc -l) seeds," \
    "$(($(ls "$scratch/$h" | wc -l) - $(ls "$corpus" | wc -l))) new inputs (not kept)"
done
stage ""
echo "test: every stage passed in $SECONDS s"
