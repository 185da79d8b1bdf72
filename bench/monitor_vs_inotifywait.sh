#!/usr/bin/env bash
# Runs our watcher (monitor_watch: the real monitor loop and the real event-log writer) and
# inotifywait -m -r on the same work, ROUNDS interleaved rounds (the order of the two swaps
# each round), and prints per figure the median with its spread (min-max) and the load average:
#   setup     a tree of TREE folders: time until the watches are in place, and peak memory;
#   files     FTREE folders holding FTREE_FILES files: time until the watches are in place, and
#             peak memory;
#   million   BIG files made by THREADS writers over FOLDERS folders, both watchers at once:
#             share of the files recorded, queue overflows, peak memory;
#   rate      FILES files by THREADS writers, one watcher at a time: lines per second into its
#             output (lines over the time from the first file to the last write), CPU time;
#   overflow  the watcher stopped (SIGSTOP) while STOPPED files are made, then continued; after
#             its recovery AFTER more files: "changed" records per root (two roots), overflows,
#             files made after the recovery that were recorded;
#   latency   one file appended to every INTERVAL ms, CHANGES times: change-to-line p50, p99.
# Usage: bench/monitor_vs_inotifywait.sh [BUILD_DIR]    (default: build/default)
# The work goes to TMPDIR, else /dev/shm (tmpfs), else /tmp.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
watch_bin=$build/bench/monitor_watch
load_bin=$build/bench/monitor_load
ROUNDS=${ROUNDS:-5}
TREE=${TREE:-10000}
FTREE=${FTREE:-2000}
FTREE_FILES=${FTREE_FILES:-200000}
BIG=${BIG:-1000000}
FILES=${FILES:-100000}
THREADS=${THREADS:-4}
FOLDERS=${FOLDERS:-100}
STOPPED=${STOPPED:-20000}
AFTER=${AFTER:-1000}
CHANGES=${CHANGES:-1000}
INTERVAL=${INTERVAL:-10}
PHASES=${PHASES:-"setup files million rate overflow latency"}
# The same kinds of change for both watchers.
peer_events=create,modify,attrib,moved_from,moved_to,delete,delete_self,move_self

for tool in "$watch_bin" "$load_bin"; do
  [ -x "$tool" ] || { echo "missing $tool: build with -DVARNEK_BENCH=ON first" >&2; exit 1; }
done
command -v inotifywait >/dev/null || { echo "inotifywait missing (inotify-tools)" >&2; exit 1; }

tmp_root=${TMPDIR:-}
if [ -z "$tmp_root" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_root=/dev/shm; else tmp_root=/tmp; fi
fi
work=$(mktemp -d "$tmp_root/monitor-bench-XXXXXX")
stats=$work/stats
mkdir -p "$stats"
started=()
cleanup() {
  for pid in "${started[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
tick=$(getconf CLK_TCK)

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
start_ours() { start "$1" "watching protected path" "$watch_bin" --data-dir "$work/$1" "${@:2}"; }
start_peer() {
  start "$1" "Watches established." inotifywait -m -r -e "$peer_events" --format '%w%f %e' \
    -o "$work/$1.out" "${@:2}"
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
cpu_ms() { awk -v t="$tick" '{ printf "%.0f", ($14 + $15) * 1000 / t }' "/proc/$1/stat"; }

finish() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits until every named file has stopped growing for a second, at most 300 s.
settle() {
  local last="" now="" quiet=0 deadline=$((SECONDS + 300))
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

# wait_lines FILE PATTERN COUNT: until FILE holds COUNT lines matching PATTERN, at most 120 s.
wait_lines() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    local n
    n=$(grep -c -- "$2" "$1" 2>/dev/null || true)
    ((${n:-0} >= $3)) && return 0
    sleep 0.1
  done
  return 1
}

# Distinct files PREFIX<n> named in an output: ours (JSON lines) or the peer's (path first).
seen_ours() { grep -oE "\"path\":\"[^\"]*/$1[0-9]+\"" "$2" | sort -u | wc -l; }
seen_peer() { grep -oE "^[^ ]*/$1[0-9]+ " "$2" | sort -u | wc -l; }
pct() { awk -v f="$1" -v n="$2" 'BEGIN { printf "%.2f", f * 100 / n }'; }

# keep METRIC TOOL VALUE: one round's figure.
keep() { echo "$3" >>"$stats/$1.$2"; }
# summary METRIC: median [min-max] of ours, of the peer, and the ratio of the medians.
stat_of() {
  [ -s "$stats/$1.$2" ] || { echo "n/a"; return; }
  sort -g "$stats/$1.$2" | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g [%g-%g]", m, v[1], v[NR] }'
}
median_of() { sort -g "$stats/$1.$2" | awk '{ v[NR] = $1 } END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
row() {
  local metric=$1 label=$2 ratio="n/a"
  if [ -s "$stats/$metric.ours" ] && [ -s "$stats/$metric.peer" ]; then
    ratio=$(awk -v a="$(median_of "$metric" ours)" -v b="$(median_of "$metric" peer)" \
      'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  fi
  printf '  %-28s %-26s %-26s %s\n' "$label" "$(stat_of "$metric" ours)" "$(stat_of "$metric" peer)" "$ratio"
}
header() { printf '  %-28s %-26s %-26s %s\n' "" "ours" "inotifywait" "ours/peer"; }
phase() { [[ " $PHASES " == *" $1 "* ]]; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

make_folders() {
  rm -rf "$1"
  mkdir -p "$1"
  for ((i = 0; i < FOLDERS; ++i)); do mkdir "$1/d$i"; done
}

# round_setup TREE METRIC TOOL...: each tool's time until its watches on TREE are in place, and
# its peak memory, as METRIC_ms and METRIC_kib.
round_setup() {
  local tree=$1 metric=$2 tool
  shift 2
  for tool in "$@"; do
    if [ "$tool" = ours ]; then
      start_ours ours_setup "$tree"
    else
      start_peer peer_setup "$tree"
    fi
    keep "${metric}_ms" "$tool" "$START_MS"
    keep "${metric}_kib" "$tool" "$(peak_kib "$START_PID")"
    finish "$START_PID"
    rm -rf "$work/ours_setup" "$work/peer_setup.out"
  done
}

round_million() {
  make_folders "$work/big"
  start_peer peer_big "$work/big"
  local peer_pid=$START_PID
  start_ours ours_big "$work/big"
  local ours_pid=$START_PID
  "$load_bin" burst "$work/big" "$BIG" "$THREADS" >/dev/null
  settle "$work/ours_big/events.jsonl" "$work/peer_big.out"
  keep big_kib ours "$(peak_kib "$ours_pid")"
  keep big_kib peer "$(peak_kib "$peer_pid")"
  finish "$ours_pid"
  finish "$peer_pid"
  keep big_pct ours "$(pct "$(seen_ours f "$work/ours_big/events.jsonl")" "$BIG")"
  keep big_pct peer "$(pct "$(seen_peer f "$work/peer_big.out")" "$BIG")"
  keep big_over ours "$(grep -c 'file_access:changed:DETECTED' "$work/ours_big/events.jsonl" || true)"
  keep big_over peer "$(grep -c 'Q_OVERFLOW' "$work/peer_big.out" || true)"
  rm -rf "$work/big" "$work/ours_big" "$work/peer_big.out"
}

round_rate() {
  local tool out pid t0 last lines
  for tool in "$@"; do
    make_folders "$work/rate"
    if [ "$tool" = ours ]; then
      start_ours ours_rate "$work/rate"
      out=$work/ours_rate/events.jsonl
    else
      start_peer peer_rate "$work/rate"
      out=$work/peer_rate.out
    fi
    pid=$START_PID
    t0=$(date +%s.%N)
    "$load_bin" burst "$work/rate" "$FILES" "$THREADS" >/dev/null
    settle "$out"
    keep rate_cpu "$tool" "$(cpu_ms "$pid")"
    finish "$pid"
    last=$(stat -c %.9Y "$out")
    lines=$(wc -l <"$out")
    keep rate_lines "$tool" "$lines"
    keep rate_lps "$tool" "$(awk -v n="$lines" -v a="$t0" -v b="$last" 'BEGIN { printf "%.0f", n / (b - a) }')"
    rm -rf "$work/rate" "$work/ours_rate" "$work/peer_rate.out"
  done
}

round_overflow() {
  make_folders "$work/over"
  mkdir -p "$work/over2"
  start_peer peer_over "$work/over" "$work/over2"
  local peer_pid=$START_PID
  start_ours ours_over "$work/over" "$work/over2"
  local ours_pid=$START_PID
  kill -STOP "$ours_pid" "$peer_pid"
  "$load_bin" burst "$work/over" "$STOPPED" "$THREADS" s >/dev/null
  kill -CONT "$ours_pid" "$peer_pid"
  # Recovered once the records of the overflow are written.
  wait_lines "$work/ours_over/events.jsonl" 'file_access:changed:DETECTED' 2 || true
  settle "$work/ours_over/events.jsonl" "$work/peer_over.out"
  "$load_bin" burst "$work/over" "$AFTER" 1 p >/dev/null
  settle "$work/ours_over/events.jsonl" "$work/peer_over.out"
  finish "$ours_pid"
  finish "$peer_pid"
  keep over_changed ours "$(grep -c 'file_access:changed:DETECTED' "$work/ours_over/events.jsonl" || true)"
  keep over_changed peer "$(grep -c 'Q_OVERFLOW' "$work/peer_over.out" || true)"
  keep over_after ours "$(seen_ours p "$work/ours_over/events.jsonl")"
  keep over_after peer "$(seen_peer p "$work/peer_over.out")"
  rm -rf "$work/over" "$work/over2" "$work/ours_over" "$work/peer_over.out"
}

round_latency() {
  rm -rf "$work/lat" "$work/ours_lat"
  mkdir -p "$work/lat" "$work/ours_lat"
  : >"$work/lat/target"
  : >"$work/peer_lat.out"
  : >"$work/ours_lat/events.jsonl"
  start_peer peer_lat "$work/lat"
  local peer_pid=$START_PID
  start_ours ours_lat "$work/lat"
  local ours_pid=$START_PID
  local result
  result=$("$load_bin" latency "$work/lat/target" "$CHANGES" "$INTERVAL" \
    "ours=$work/ours_lat/events.jsonl:modified" "inotifywait=$work/peer_lat.out:MODIFY")
  finish "$ours_pid"
  finish "$peer_pid"
  keep lat_p50 ours "$(echo "$result" | awk '/latency ours/ { print $4 }')"
  keep lat_p99 ours "$(echo "$result" | awk '/latency ours/ { print $7 }')"
  keep lat_p50 peer "$(echo "$result" | awk '/latency inotifywait/ { print $4 }')"
  keep lat_p99 peer "$(echo "$result" | awk '/latency inotifywait/ { print $7 }')"
  keep lat_missed ours "$(echo "$result" | awk '/latency ours/ { print $15 }')"
  keep lat_missed peer "$(echo "$result" | awk '/latency inotifywait/ { print $15 }')"
}

echo "monitor vs inotifywait: $ROUNDS rounds in $work, $(nproc) cores, load average $(load)"
phase setup && "$load_bin" tree "$work/tree" "$TREE"
if phase files; then
  FOLDERS=$FTREE make_folders "$work/ftree"
  "$load_bin" burst "$work/ftree" "$FTREE_FILES" "$THREADS" >/dev/null
fi
for ((round = 1; round <= ROUNDS; ++round)); do
  if ((round % 2)); then order=(peer ours); else order=(ours peer); fi
  echo "round $round (${order[*]}), load average $(load)"
  if phase setup; then round_setup "$work/tree" setup "${order[@]}"; fi
  if phase files; then round_setup "$work/ftree" files "${order[@]}"; fi
  if phase million; then round_million; fi
  if phase rate; then round_rate "${order[@]}"; fi
  if phase overflow; then round_overflow; fi
  if phase latency; then round_latency; fi
done

echo "== medians [min-max] over $ROUNDS rounds; load average at the end $(load)"
header
if phase setup; then
  echo " set-up, $TREE folders"
  row setup_ms "ready (ms)"
  row setup_kib "peak RSS (KiB)"
fi
if phase files; then
  echo " set-up, $FTREE folders holding $FTREE_FILES files"
  row files_ms "ready (ms)"
  row files_kib "peak RSS (KiB)"
fi
if phase million; then
  echo " $BIG files, $THREADS writers, both at once"
  row big_pct "files recorded (%)"
  row big_over "overflow records"
  row big_kib "peak RSS (KiB)"
fi
if phase rate; then
  echo " $FILES files, $THREADS writers, one at a time"
  row rate_lps "lines per second"
  row rate_lines "lines"
  row rate_cpu "CPU time (ms)"
fi
if phase overflow; then
  echo " stopped while $STOPPED files are made, two roots, then $AFTER files"
  row over_changed "overflow records"
  row over_after "later files recorded"
fi
if phase latency; then
  echo " latency, one change every $INTERVAL ms, $CHANGES changes"
  row lat_p50 "p50 (ms)"
  row lat_p99 "p99 (ms)"
  row lat_missed "changes without a line"
fi
