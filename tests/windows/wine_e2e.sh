#!/bin/sh
# End-to-end runs of the Windows build under Wine: flashtx-sim (the Linux build) on a
# pseudo-terminal for each case, mapped as a COM port through HKLM\Software\Wine\Ports, and the
# program in an 80x25 tmux window, whose screen is read back. Run with WINEPREFIX set to a
# prefix of its own (scripts/test-windows.sh makes one).
#
# The boxes that end a complete run and a device error are compared with the Linux build's
# screens for the same run.
#
#   wine_e2e.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR WORKDIR
set -eu
build=$(cd "$1" && pwd) linux=$(cd "$2" && pwd) work=$3
sim="$linux/flashtx-sim"
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/flashtx.exe"
sock="$work/tmux.sock"
cp "$here/../../examples/DEMO.PPR" "$here/../../examples/DEMO.cfg" "$work/"
python3 "$here/flash_image.py" "$work/DEMO.PPR" "$work/expected.bin"
failures=0
passed=0
sims=""

# Each case's device, and the port it is mapped to: COM1 complete, COM2 a device error on line
# 3, COM3 no reply to line 3 (its five sends), COM4 gone at line 3, COM5 and COM6 slow replies
# for the keys typed during the transfer, COM7 and COM8 the batch runs (complete, a device
# error), COM9 slow replies for the window's resize during the transfer.
start_sim() {
  port=$1
  shift
  "$sim" "$@" >"$work/$port.sim" 2>"$work/$port.sim-err" &
  sims="$sims $!"
  for _ in $(seq 1 50); do
    [ -s "$work/$port.sim" ] && break
    sleep 0.1
  done
  case "$port" in
    COM*)
      wine reg add 'HKLM\Software\Wine\Ports' /v "$port" /d "$(head -n 1 "$work/$port.sim")" /f \
        >/dev/null 2>&1
      ;;
  esac
}
start_sim COM1 --flash-out "$work/complete.bin"
start_sim COM2 --error 4@3
start_sim COM3 --drop 4-8
start_sim COM4 --vanish-at 3
start_sim COM5 --latency 300ms
start_sim COM6 --latency 300ms
start_sim COM7 --flash-out "$work/batch.bin"
start_sim COM8 --error 4@3
start_sim COM9 --latency 100ms --flash-out "$work/resize.bin"
# The same runs on Linux, on devices of their own.
start_sim LINUX1 --flash-out "$work/linux-complete.bin"
start_sim LINUX2 --error 4@3
# The ports are mapped when the wine server starts.
wineserver -k 2>/dev/null || true
cleanup_sims() {
  # shellcheck disable=SC2086
  kill $sims 2>/dev/null || true
  tmux -S "$sock" kill-server 2>/dev/null || true
}
trap cleanup_sims EXIT

# run_case NAME PORT STATUS KEY TEXT [PROGRAM...]: runs the program (the Windows build under
# Wine, unless given) on PORT; once TEXT is on the screen types KEY (a tmux key name, - for
# none, or resize to make the window 100x30 for a second), and dismisses each box that waits for
# a key with Enter.
# Passes when it ends with STATUS.
run_case() {
  name=$1 port=$2 expected=$3 key=$4 when=$5
  shift 5
  program="wine '$exe'"
  [ $# -gt 0 ] && program="$*"
  rm -f "$work/$name.rc"
  tmux -S "$sock" new-session -d -s "$name" -x 80 -y 25 \
    "cd '$work' && $program --com1 $port DEMO.PPR 2>'$work/$name.err'; echo \$? >'$work/$name.rc'; sleep 2"
  typed=false
  boxes=0
  for _ in $(seq 1 600); do
    [ -e "$work/$name.rc" ] && break
    tmux -S "$sock" capture-pane -p -t "$name" >"$work/$name.now" 2>/dev/null || true
    if ! $typed && [ "$key" != - ] && grep -q "$when" "$work/$name.now"; then
      tmux -S "$sock" display -p -t "$name" '#{pane_title}' >"$work/$name.title"
      if [ "$key" = resize ]; then
        tmux -S "$sock" resize-window -t "$name" -x 100 -y 30
        sleep 1
        tmux -S "$sock" resize-window -t "$name" -x 80 -y 25
      else
        tmux -S "$sock" send-keys -t "$name" "$key"
      fi
      typed=true
    fi
    if grep -q 'PRESS A KEY' "$work/$name.now" && [ "$boxes" -eq 0 ]; then
      cp "$work/$name.now" "$work/$name.box"
      tmux -S "$sock" capture-pane -e -p -t "$name" >"$work/$name.box-e" 2>/dev/null || true
      tmux -S "$sock" send-keys -t "$name" Enter
      boxes=1
    fi
    sleep 0.1
  done
  status=$(cat "$work/$name.rc" 2>/dev/null || echo "none (still running after 60 s)")
  tmux -S "$sock" capture-pane -p -t "$name" >"$work/$name.after" 2>/dev/null || true
  tmux -S "$sock" kill-session -t "$name" 2>/dev/null || true
  if [ "$status" != "$expected" ]; then
    fail "$name" "exit status $status, expected $expected"
    return 1
  fi
  return 0
}

fail() {
  echo "FAILED: $1: $2" >&2
  for file in box now err; do
    if [ -s "$work/$1.$file" ]; then
      echo "--- $1.$file" >&2
      cat "$work/$1.$file" >&2
    fi
  done
  failures=$((failures + 1))
}

pass() {
  echo "passed: $1"
  passed=$((passed + 1))
}

# The box's text, as the screen shows it.
box_shows() {
  grep -qF "$2" "$work/$1.box" || {
    fail "$1" "the box does not show \"$2\""
    return 1
  }
}

# The same box on Linux, for the same run: every character in its place, in the same colours
# (tests/windows/screen_cells.py reads both captures as cells).
# (run_case sets name and the others: the shell has no local variables.)
same_as_linux() {
  windows_run=$1 linux_run=linux-$1
  run_case "$linux_run" "$(head -n 1 "$work/$2.sim")" "$3" - - "'$linux/flashtx'" || return 1
  for run in "$linux_run" "$windows_run"; do
    python3 "$here/screen_cells.py" "$work/$run.box-e" >"$work/$run.cells"
  done
  if ! diff "$work/$linux_run.cells" "$work/$windows_run.cells" >"$work/$windows_run.diff"; then
    fail "$windows_run" "the screen differs from the Linux build's: $(cat "$work/$windows_run.diff")"
    return 1
  fi
}

if run_case complete COM1 0 - - && box_shows complete "FILE TRANSFER COMPLETE" &&
  same_as_linux complete LINUX1 0; then
  if cmp -s "$work/complete.bin" "$work/expected.bin"; then
    pass "complete: the device's flash holds the image, the screen as on Linux"
  else
    fail complete "the device's flash (complete.bin) differs from the image"
  fi
fi
if run_case device-error COM2 2 - - && box_shows device-error "FLASH PROGRAMMING ERROR" &&
  same_as_linux device-error LINUX2 2; then
  pass "device error 4 on line 3, the screen as on Linux"
fi
if run_case timeout COM3 1 - - && box_shows timeout "TIMEOUT ERROR"; then
  pass "timeout: five sends of line 3 without a reply"
fi
# A port that goes away ends the run at once: nothing more can reach the device. The run's log
# tells that line 3 was not waited for (no reply missed), as it would be had the port's failed
# read gone unseen until the next write.
if run_case gone COM4 74 - - "wine '$exe' --log '$work/gone.jsonl'"; then
  if ! grep -q 'COM1 (COM4) went away at line 3 of 20' "$work/gone.err"; then
    fail gone "no word of the port that went away"
  elif ! tr -d '\r' <"$work/gone.jsonl" | python3 -c 'import json, sys
run = json.loads(sys.stdin.read().splitlines()[-1])
sys.exit(0 if run["port_gone"]["line"] == 3 and run["counts"]["no_reply"] == 0 else 1)'; then
    fail gone "the run waited for a reply on the port gone: $(cat "$work/gone.jsonl")"
  else
    pass "the port went away on line 3: the run ended at once, the port named"
  fi
fi
if run_case escape COM5 3 Escape 'SENDING THE FILE' &&
  box_shows escape "PROGRAMMATION ABORTED"; then
  if grep -q '^flashtx: DEMO.PPR - line [0-9]* of 20 ' "$work/escape.title"; then
    pass "ESC during the transfer, the progress in the window's title"
  else
    fail escape "the window's title was \"$(cat "$work/escape.title")\""
  fi
fi
if run_case ctrl-c COM6 130 C-c 'SENDING THE FILE'; then
  if grep -q 'SENDING THE FILE' "$work/ctrl-c.after"; then
    fail ctrl-c "the console was not given back"
  else
    pass "Ctrl-C during the transfer, the console given back"
  fi
fi
# The window made larger for a second during the transfer: the run goes on and ends as the
# complete one did, with the same box. (Wine's console keeps the screen buffer's size and
# redraws the window itself, without a window-size record for the program: the program's own
# redraw is checked by hand on Windows.)
if run_case resize COM9 0 resize 'SENDING THE FILE'; then
  if ! cmp -s "$work/resize.bin" "$work/expected.bin"; then
    fail resize "the device's flash (resize.bin) differs from the image"
  elif ! head -n 25 "$work/resize.box" | diff "$work/complete.box" - >"$work/resize.diff"; then
    fail resize "the box after the resize differs from the complete run's: $(cat "$work/resize.diff")"
  else
    pass "the window resized to 100x30 and back during the transfer: the run complete, the same box"
  fi
fi
# Batch runs from a script, no console drawn: the outcome line on standard output, the run's
# line in the log, the exit status; the same log for both, one line each.
batch_status=0 batch_error_status=0
(cd "$work" && timeout 60 wine "$exe" --batch --log runs.jsonl --com1 COM7 DEMO.PPR \
  >"$work/batch.out" 2>"$work/batch.err") || batch_status=$?
(cd "$work" && timeout 60 wine "$exe" --batch --log runs.jsonl --com1 COM8 DEMO.PPR \
  >"$work/batch-error.out" 2>"$work/batch-error.err") || batch_error_status=$?
tr -d '\r' <"$work/runs.jsonl" >"$work/runs.lines" 2>/dev/null || true
if [ "$batch_status" -ne 0 ]; then
  fail batch "exit status $batch_status, expected 0: $(cat "$work/batch.err")"
elif ! cmp -s "$work/batch.bin" "$work/expected.bin"; then
  fail batch "the device's flash (batch.bin) differs from the image"
elif ! grep -q 'FILE TRANSFER COMPLETE' "$work/batch.err" "$work/batch.out"; then
  fail batch "no outcome line: $(cat "$work/batch.out" "$work/batch.err")"
elif [ "$batch_error_status" -ne 2 ]; then
  fail batch "the device error's run ended $batch_error_status, expected 2"
elif [ "$(wc -l <"$work/runs.lines")" -ne 2 ] ||
  ! python3 -c 'import json, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
sys.exit(0 if [run["exit_status"] for run in runs] == [0, 2] else 1)' "$work/runs.lines"; then
  fail batch "the log does not hold the two runs: $(cat "$work/runs.lines")"
else
  pass "batch runs with a log: complete (the flash holds the image) and a device error, one line each"
fi
# --convert of the image's flash, as a binary, back into an image the device takes: the output
# is checked by its temporary name before it takes its own, and holds the same flash.
convert_status=0
(cd "$work" && timeout 60 wine "$exe" --convert expected.bin CONVERTED.PPR \
  >"$work/convert.out" 2>"$work/convert.err") || convert_status=$?
if [ "$convert_status" -ne 0 ]; then
  fail convert "exit status $convert_status: $(cat "$work/convert.err")"
elif python3 "$here/flash_image.py" "$work/CONVERTED.PPR" "$work/converted.bin" &&
  cmp -s "$work/converted.bin" "$work/expected.bin"; then
  pass "--convert: the image made of the flash holds the same flash"
else
  fail convert "the converted image's flash differs from the image's"
fi
# The ports the tests mapped, and none of the machine's own.
wine "$exe" --list-ports >"$work/ports.txt" 2>"$work/ports.err" || true
tr -d '\r' <"$work/ports.txt" | sed -n 's/^  \(COM[0-9]*\).*/\1/p' >"$work/ports.names"
if [ "$(tr '\n' ' ' <"$work/ports.names")" = "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9 " ]; then
  pass "--list-ports: the ports mapped, and only those"
else
  echo "--- ports.txt" >&2
  cat "$work/ports.txt" >&2
  fail ports "--list-ports does not list COM1 to COM9 alone"
fi
echo "wine end-to-end: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
