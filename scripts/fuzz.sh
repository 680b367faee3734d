#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ (BUILD_DIR
# to change it) and runs each once over its corpus in fuzz/corpus/<target>/.
#   scripts/fuzz.sh                 build, then run every corpus once
#   scripts/fuzz.sh 60              build, then fuzz each target for 60 seconds
#   scripts/fuzz.sh 60 fuzz_jwt_decode   the same for the named targets only
# New inputs found while fuzzing go to build-fuzz/corpus/<target>/, crashes to
# build-fuzz/findings/<target>/. Without clang it says so and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-0}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_http_request fuzz_query_compiler fuzz_settings_loader fuzz_jwt_decode
                                     fuzz_policy_model)

clangxx=${CLANGXX:-}
if [ -z "$clangxx" ]; then
  for c in clang++ clang++-14 clang++-15 clang++-16 clang++-17 clang++-18; do
    if command -v "$c" >/dev/null; then clangxx=$(command -v "$c"); break; fi
  done
fi
if [ -z "$clangxx" ]; then
  echo "fuzz: clang++ is not installed; fuzz targets skipped"
  exit 0
fi

build_dir=${BUILD_DIR:-build-fuzz}
case $build_dir in /*) ;; *) build_dir="$root/$build_dir" ;; esac
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVANTIS_FUZZ=ON -DKORVANTIS_WERROR=$werror -DKORVANTIS_BUILD_TESTS=OFF -DKORVANTIS_BUILD_BENCH=OFF \
  -DKORVANTIS_BUILD_EXAMPLES=OFF ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"

# Leaks are findings too; the server's threads end with the process.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  exe="$build_dir/bin/$t"
  seeds="$root/fuzz/corpus/$t"
  findings="$build_dir/findings/$t"
  mkdir -p "$findings"
  if [ "$seconds" -gt 0 ]; then
    grown="$build_dir/corpus/$t"
    mkdir -p "$grown"
    echo "fuzz: $t for ${seconds}s"
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
      -artifact_prefix="$findings/" -print_final_stats=1 "$grown" "$seeds" || status=1
  else
    echo "fuzz: $t over $(find "$seeds" -type f | wc -l) inputs"
    # Each input once, no mutation: the corpus must pass as it is.
    "$exe" -runs=0 -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$findings/" "$seeds" 2>"$findings/run.log" \
      || { cat "$findings/run.log"; status=1; }
  fi
done
[ $status -eq 0 ] && echo "fuzz: all targets passed"
exit $status
