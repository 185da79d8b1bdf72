#!/usr/bin/env bash
# Runs our watcher (monitor_watch: the real monitor loop and the real event-log writer) and
# inotifywait -m -r on the same work in one run, and prints the figures side by side:
#   set-up   a tree of TREE folders: time until the watches are in place, and peak memory;
#   burst    FILES files created and written once by THREADS writers over FOLDERS folders:
#            files missing from each output, and queue overflows seen;
#   latency  one file appended to every INTERVAL ms, CHANGES times: change-to-line p50, p99.
# Usage: bench/monitor_vs_inotifywait.sh [BUILD_DIR]    (default: build/default)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
watch_bin=$build/bench/monitor_watch
load_bin=$build/bench/monitor_load
TREE=${TREE:-10000}
FILES=${FILES:-100000}
THREADS=${THREADS:-4}
FOLDERS=${FOLDERS:-100}
CHANGES=${CHANGES:-2000}
INTERVAL=${INTERVAL:-10}
SETUP_RUNS=${SETUP_RUNS:-3}
PHASES=${PHASES:-"setup burst latency"}
# The same kinds of change for both watchers.
peer_events=create,modify,attrib,moved_from,moved_to,delete,delete_self,move_self

for tool in "$watch_bin" "$load_bin"; do
  [ -x "$tool" ] || { echo "missing $tool: build with -DVARNEK_BENCH=ON first" >&2; exit 1; }
done
command -v inotifywait >/dev/null || { echo "inotifywait missing (inotify-tools)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/monitor-bench-XXXXXX")
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# start NAME READY_TEXT CMD...: starts CMD with its standard error on a pipe, waits until a line
# holding READY_TEXT comes, and sets START_PID and START_MS (milliseconds from start to ready).
start() {
  local name=$1 ready=$2
  shift 2
  local fifo=$work/$name.fifo line fd t0 t1
  rm -f "$fifo"
  mkfifo "$fifo"
  t0=$(now_ns)
  "$@" 2>"$fifo" >/dev/null &
  START_PID=$!
  started+=("$START_PID")
  exec {fd}<"$fifo"
  while IFS= read -r -u "$fd" line; do
    [[ $line == *"$ready"* ]] && break
  done
  t1=$(now_ns)
  # Keep draining, so that the program never blocks on its standard error.
  cat <&"$fd" >>"$work/$name.stderr" &
  started+=("$!")
  exec {fd}<&-
  START_MS=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

finish() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits until every named file has stopped growing for a second, at most 120 s.
settle() {
  local last="" now="" quiet=0 deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    sleep 0.25
    now=$(stat -c %s "$@" 2>/dev/null | tr '\n' ' ')
    if [[ $now == "$last" ]]; then
      ((++quiet >= 4)) && return 0
    else
      quiet=0
      last=$now
    fi
  done
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

phase() { [[ " $PHASES " == *" $1 "* ]]; }

if phase setup; then
echo "== set-up: a tree of $TREE folders ($SETUP_RUNS runs each, median)"
"$load_bin" tree "$work/tree" "$TREE"
ours_ms=() peer_ms=() ours_kib=() peer_kib=()
for ((run = 0; run < SETUP_RUNS; ++run)); do
  start peer_setup "Watches established." inotifywait -m -r -e "$peer_events" -o "$work/peer_setup.out" "$work/tree"
  peer_ms+=("$START_MS")
  peer_kib+=("$(peak_kib "$START_PID")")
  finish "$START_PID"
  start ours_setup "watching protected path" "$watch_bin" --data-dir "$work/ours_setup" "$work/tree"
  ours_ms+=("$START_MS")
  ours_kib+=("$(peak_kib "$START_PID")")
  finish "$START_PID"
done
o_ms=$(printf '%s\n' "${ours_ms[@]}" | median)
p_ms=$(printf '%s\n' "${peer_ms[@]}" | median)
o_kib=$(printf '%s\n' "${ours_kib[@]}" | median)
p_kib=$(printf '%s\n' "${peer_kib[@]}" | median)
printf '  %-12s %10s %14s\n' "" "ready (ms)" "peak RSS (KiB)"
printf '  %-12s %10s %14s\n' ours "$o_ms" "$o_kib" inotifywait "$p_ms" "$p_kib"
printf '  %-12s %10s %14s\n' "ours/peer" "$(ratio "$o_ms" "$p_ms")" "$(ratio "$o_kib" "$p_kib")"
echo "  runs (ms): ours ${ours_ms[*]}; inotifywait ${peer_ms[*]}"
fi

if phase burst; then

echo "== burst: $FILES files, $THREADS writer threads, $FOLDERS folders"
mkdir -p "$work/burst"
for ((i = 0; i < FOLDERS; ++i)); do mkdir "$work/burst/d$i"; done
start peer_burst "Watches established." inotifywait -m -r -e "$peer_events" --format '%w%f %e' -o "$work/peer_burst.out" "$work/burst"
peer_pid=$START_PID
start ours_burst "watching protected path" "$watch_bin" --data-dir "$work/ours_burst" "$work/burst"
ours_pid=$START_PID
"$load_bin" burst "$work/burst" "$FILES" "$THREADS" | sed 's/^/  /'
settle "$work/ours_burst/events.jsonl" "$work/peer_burst.out"
finish "$ours_pid"
finish "$peer_pid"
ours_found=$(grep -oE '"path":"[^"]*/f[0-9]+"' "$work/ours_burst/events.jsonl" | sort -u | wc -l)
peer_found=$(grep -oE '^[^ ]*/f[0-9]+ ' "$work/peer_burst.out" | sort -u | wc -l)
ours_over=$(grep -c 'file_access:changed:DETECTED' "$work/ours_burst/events.jsonl" || true)
peer_over=$(grep -c 'Q_OVERFLOW' "$work/peer_burst.out" || true)
ours_lines=$(wc -l <"$work/ours_burst/events.jsonl")
peer_lines=$(wc -l <"$work/peer_burst.out")
loss() { awk -v f="$1" -v n="$FILES" 'BEGIN { printf "%.2f%%", (n - f) * 100 / n }'; }
printf '  %-12s %10s %10s %10s %10s\n' "" "files seen" "lost" "overflows" "lines"
printf '  %-12s %10s %10s %10s %10s\n' ours "$ours_found" "$(loss "$ours_found")" "$ours_over" "$ours_lines"
printf '  %-12s %10s %10s %10s %10s\n' inotifywait "$peer_found" "$(loss "$peer_found")" "$peer_over" "$peer_lines"
rm -rf "$work/burst" "$work/ours_burst" "$work/peer_burst.out"
fi

if phase latency; then

echo "== latency: one file appended to every $INTERVAL ms, $CHANGES times"
mkdir -p "$work/lat"
: >"$work/lat/target"
: >"$work/peer_lat.out"
mkdir -p "$work/ours_lat"
: >"$work/ours_lat/events.jsonl"
start peer_lat "Watches established." inotifywait -m -r -e "$peer_events" --format '%w%f %e' -o "$work/peer_lat.out" "$work/lat"
peer_pid=$START_PID
start ours_lat "watching protected path" "$watch_bin" --data-dir "$work/ours_lat" "$work/lat"
ours_pid=$START_PID
result=$("$load_bin" latency "$work/lat/target" "$CHANGES" "$INTERVAL" \
  "ours=$work/ours_lat/events.jsonl:modified" "inotifywait=$work/peer_lat.out:MODIFY")
finish "$ours_pid"
finish "$peer_pid"
echo "$result" | sed 's/^/  /'
o50=$(echo "$result" | awk '/latency ours/ { print $4 }')
o99=$(echo "$result" | awk '/latency ours/ { print $7 }')
p50=$(echo "$result" | awk '/latency inotifywait/ { print $4 }')
p99=$(echo "$result" | awk '/latency inotifywait/ { print $7 }')
echo "  ours/peer: p50 $(ratio "$o50" "$p50"), p99 $(ratio "$o99" "$p99")"
fi
