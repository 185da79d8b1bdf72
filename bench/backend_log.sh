#!/usr/bin/env bash
# get_status against `wc -l` and get_recent_events 200 against `tail -n 200`, on one generated
# log of realistic records (1 GiB unless BYTES says otherwise), warm cache, one run.
#   bench/backend_log.sh [BUILD_DIR]        (default build/default; build it first)
# The log lives in a temporary folder (TMPDIR, else /tmp) and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
exe="$build/bench/backend_log_bench"
bytes="${BYTES:-1073741824}"
runs="${RUNS:-5}"
[ -x "$exe" ] || { echo "backend_log.sh: $exe is missing; build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/varnek-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
big="$work/big" small="$work/small"
"$exe" generate "$big" "$bytes"
"$exe" generate "$small" $((1024 * 1024))
log="$big/events.jsonl"
echo "log: $(stat -c %s "$log") bytes, $(wc -l <"$log") lines"
cat "$log" >/dev/null  # warm the page cache

# Best wall time of $runs runs of a command, in milliseconds.
best_ms() {
  local best="" start end ms
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  printf '%d.%03d' $((best / 1000)) $((best % 1000))
}
max_rss_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

echo "== line count, whole processes, best of $runs"
echo "wc -l                    $(best_ms wc -l "$log") ms, max RSS $(max_rss_kib wc -l "$log") KiB"
echo "get_status               $(best_ms "$exe" status "$big") ms, max RSS $(max_rss_kib "$exe" status "$big") KiB"
"$exe" status "$big" "$runs"

echo "== last 200 lines, whole processes, best of $runs"
echo "tail -n 200              $(best_ms tail -n 200 "$log") ms, max RSS $(max_rss_kib tail -n 200 "$log") KiB"
echo "get_recent_events 200    $(best_ms "$exe" recent "$big" 200) ms, max RSS $(max_rss_kib "$exe" recent "$big" 200) KiB"
echo "get_recent_events 200 on a 1 MiB log: $(best_ms "$exe" recent "$small" 200) ms"
"$exe" recent "$big" 200 "$runs"
"$exe" recent "$small" 200 "$runs"
