#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang-16 (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time over its seed corpus in
# fuzz/corpus/<target>/. Fails when a target crashes, leaks, breaks a property or cannot run;
# the input that did it is left in the build directory and named in the output.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (15 s, every target)
#   SKARVEL_FUZZ_BUILD_DIR  build directory (build-fuzz)
#   SKARVEL_BUILD_JOBS      compile jobs run at once (nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
build=${SKARVEL_FUZZ_BUILD_DIR:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(config listing comparison timestamp secret_ref history_line)
fi

if [ ! -f /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  echo "fuzz: clang-16's libFuzzer runtime is missing (scripts/install-deps.sh installs" \
    "libclang-rt-16-dev)" >&2
  exit 2
fi
# -O1 with assertions kept: several times the executions of -O0, and a broken assertion in a
# library still stops the run.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DSKARVEL_FUZZ=ON -DSKARVEL_TESTS=OFF \
  -DSKARVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j "${SKARVEL_BUILD_JOBS:-$(nproc)}" \
  --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  # New inputs go to a corpus in the build directory; the seeds in the tree are only read.
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  log="$build/fuzz-$target.log"
  echo "fuzz: $target for ${seconds}s"
  if "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz: $target passed, ${runs:-?} executions"
  else
    failed+=("$target")
    tail -n 40 "$log" >&2
    echo "fuzz: $target failed; see $log and $artifacts/" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
