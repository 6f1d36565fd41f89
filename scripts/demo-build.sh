# Sourced by scripts/demo-env.sh: demo_build TARGET..., the demos' build step.

# Ninja's step counter ("[12/80]"), redrawn in place on one short line.
demo_progress() {
  local line
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then printf '\r== building what the demo runs: %s' "${BASH_REMATCH[1]}"; fi
  done
}

demo_quiet() { cat >/dev/null; }

# Builds the named targets in build/ and says so in one line (on a terminal,
# with the step counter until then); the output goes to build/demo-build.log,
# whose end is shown when the build fails.
demo_build() {
  local log="$PWD/build/demo-build.log" start=$SECONDS show=demo_quiet back=""
  if [ -t 1 ]; then
    show=demo_progress
    back=$'\r\e[K'
  fi
  mkdir -p build
  if {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVEX_TESTS=ON &&
      cmake --build build -j "${JOBS:-$(nproc)}" --target "$@"
  } 2>&1 | tee "$log" | "$show"; then
    printf '%s== built what the demo runs in %d s (the build output: %s)\n' "$back" $((SECONDS - start)) "$log"
    return 0
  fi
  printf '%s== the build FAILED (its output: %s); its end:\n' "$back" "$log"
  tail -n 40 "$log"
  return 1
}
