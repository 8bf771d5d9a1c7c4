#!/bin/sh
# Fuzzes every libFuzzer target of fuzz/ for SECONDS each (default 60), all at once, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Needs clang (clang++-14 or clang++) and its
# fuzzer runtime. Each target starts from its committed seeds in fuzz/corpus/TARGET and grows
# a working corpus in build-fuzz/corpus/TARGET; a crash is written to
# build-fuzz/findings/TARGET/ and the script fails. Replay one with
#   build-fuzz/fuzz_TARGET build-fuzz/findings/TARGET/crash-...
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"setup_file transfer_replies connection_replies image_file image_check convert_input
  convert_output key_decoder platform_options sim_options run_log_line check_json text_escapes"}
cxx=$(command -v clang++-14 || command -v clang++)
cc=$(command -v clang-14 || command -v clang)
build=build-fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
pids=""
for target in $targets; do
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$target/" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$build/$target.log" 2>&1 &
  pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
for target in $targets; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/$target.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$build/$target.log" | tail -1)
  found=$(find "$build/findings/$target" -type f | wc -l)
  echo "$target: ${runs:-?} executions, ${rate:-?} a second, $found findings"
done
exit $status
