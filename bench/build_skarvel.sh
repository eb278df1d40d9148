# Sourced by the benchmark scripts: sets `skarvel` to the binary named by the first argument,
# or to a Release build made from the repository in "$T/build" with `jobs` parallel jobs.
# Needs `repo`, `T`, `bench_name` and `jobs`; exits on a failed build or a path that is not
# an executable.
bench_skarvel() {
  if [[ $# -ge 1 ]]; then
    skarvel="$(readlink -f "$1")"
  else
    echo "$bench_name: building skarvel (Release) from $repo ..." >&2
    if ! cmake -S "$repo" -B "$T/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARVEL_TESTS=OFF \
      >"$T/build.log" 2>&1 ||
      ! cmake --build "$T/build" -j "$jobs" --target skarvel >>"$T/build.log" 2>&1; then
      cat "$T/build.log" >&2
      exit 1
    fi
    skarvel="$T/build/skarvel"
  fi
  [[ -x "$skarvel" ]] || {
    echo "$bench_name: $skarvel is not an executable" >&2
    exit 1
  }
}
