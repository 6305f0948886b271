#!/usr/bin/env bash
# memory_budget_shapes.sh CORVANE BENCH OUT_DIR [bench options...]
#
# Runs memory_budget_bench (BENCH) against the corvane executable CORVANE:
# every shape that stores and reads back, the shapes that stop the server
# under a load (shutdown-scans, shutdown-recordings) and ledger-session
# (once with its 1 MiB ledger entry and once without), at
# CORVANE_MEMORY_BUDGET_MB=64 and at the default budget; creates-under-queries
# also at 32 MiB; creates-past-share at 32 and 64 MiB, on the in-memory store
# and on the persistent one; one run at a time. Each run's output goes to
# OUT_DIR/NAME-BUDGET.txt (NAME: the shape, and how the run differs from its
# plain form), headed by the command and by the memory available and the
# load average before it. The summary rows of every run are gathered, in the
# order run, into the Markdown table OUT_DIR/table.md, whose rows are in the
# same order for any binary, so that the tables of two binaries sit side by
# side; the writes counted by kind (stored, "too large", busy, other) into
# OUT_DIR/kinds.md.
# Options after OUT_DIR are passed to every run (e.g. --rss-cap-mb 4096).
# SHAPES and BUDGETS (space-separated) choose other shapes or budgets, each
# run in its plain form only.
# REPEAT=N runs each of them N times (files NAME-BUDGET-rK.txt) and writes
# each run's peak into OUT_DIR/peaks.md, e.g. ten runs of two shapes at
# 64 MiB without the SIGINT run:
#   REPEAT=10 SHAPES="mixed record-session" BUDGETS=64 \
#     bash bench/memory_budget_shapes.sh CORVANE BENCH OUT --contributions 40000 --sigint-after off
# record-session runs with --contributions 20000 (half its default),
# creates-under-queries with --requests 3 (creates per client; 5 by
# default) and creates-past-share on the persistent store with
# --contributions 22000 (its sessions are stored one durable write a
# contribution), so that each run ends within minutes on a busy machine;
# options given after OUT_DIR come after these and win.
# shutdown-recordings runs with --sigint-limit 300: its recordings in
# flight may hold the stop for minutes.
# A run that passes RUN_LIMIT seconds (default 900) is ended and said so.
# CPUS (a taskset list, e.g. 0,1) runs the bench, and so the server it
# starts, on those processors only.
set -uo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: $0 CORVANE BENCH OUT_DIR [bench options...]" >&2
  exit 2
fi
corvane=$1
bench=$2
out=$3
shift 3
mkdir -p "$out"
limit=${RUN_LIMIT:-900}
pin=()
[[ -n ${CPUS:-} ]] && pin=(taskset -c "$CPUS")
repeat=${REPEAT:-1}

shapes=(${SHAPES:-scan-large-braid scan-tagged-braid reads-large-braid meta-braid-rpc meta-braid-tcp
        meta-braid-past-line compress-rpc record-session creates-under-queries shutdown-scans
        shutdown-recordings ledger-session})
budgets=(${BUDGETS:-64 default})

table="$out/table.md"
kinds="$out/kinds.md"
peaks="$out/peaks.md"
head_line="<!-- $corvane ($(stat -c '%y' "$corvane" 2>/dev/null | cut -d. -f1)), bench options: ${*:-none}${CPUS:+, on processors $CPUS} -->"
echo "$head_line" >"$table"
echo "$head_line" >"$kinds"
if ((repeat > 1)); then
  {
    echo "$head_line"
    echo
    echo "| shape | budget | $(for ((k = 1; k <= repeat; k++)); do printf 'run %d | ' "$k"; done)highest |"
    echo "|---|---|$(for ((k = 1; k <= repeat; k++)); do printf -- '--:|'; done)--:|"
  } >"$peaks"
fi
headed=0
kinds_headed=0

# run NAME SHAPE BUDGET [options of this run...] -- [options of every run...]
run() {
  local name=$1 shape=$2 budget=$3
  shift 3
  local args=(--shape "$shape")
  [[ $budget != default ]] && args+=(--budget-mb "$budget")
  [[ $shape == record-session ]] && args+=(--contributions 20000)
  [[ $shape == creates-under-queries ]] && args+=(--requests 3)
  [[ $shape == shutdown-recordings ]] && args+=(--sigint-limit 300)
  while [[ $# -gt 0 && $1 != -- ]]; do
    args+=("$1")
    shift
  done
  [[ ${1:-} == -- ]] && shift
  args+=("$@")
  local runs=()
  for ((k = 1; k <= repeat; k++)); do
    local file="$out/$name-$budget.txt"
    ((repeat > 1)) && file="$out/$name-$budget-r$k.txt"
    local started=$SECONDS
    {
      echo "\$ ${pin[*]}${pin:+ }memory_budget_bench \$CORVANE ${args[*]}"
      echo "# machine before: $(awk '/MemAvailable/ {printf "%d MiB available", $2 / 1024}' /proc/meminfo)"
      echo "# load average: $(cut -d' ' -f1-3 /proc/loadavg)"
      timeout --kill-after=30 "$limit" "${pin[@]}" "$bench" "$corvane" "${args[@]}" 2>&1
      local rc=$?
      echo "# exit $rc after $((SECONDS - started)) s$([[ $rc == 124 || $rc == 137 ]] && echo ": ended at the run limit of $limit s")"
    } | tee "$file"
    if ((!headed)) && grep -q '^table: ' "$file"; then
      sed -n 's/^table: //p' "$file" >>"$table"
      headed=1
    fi
    if grep -q '^row: ' "$file"; then
      sed -n 's/^row: //p' "$file" >>"$table"
    else
      echo "| $name | $budget | no summary: see $(basename "$file") |$(printf ' |%.0s' {1..11})" >>"$table"
    fi
    if grep -q '^kinds: ' "$file"; then
      if ((kinds_headed)); then
        sed -n 's/^kinds: //p' "$file" | tail -n +3 >>"$kinds"
      else
        sed -n 's/^kinds: //p' "$file" >>"$kinds"
        kinds_headed=1
      fi
    fi
    # The peak (VmHWM) of the run's first row.
    runs+=("$(sed -n 's/^row: //p' "$file" | head -1 | awk -F'|' '{gsub(/ /, "", $5); print $5}')")
  done
  if ((repeat > 1)); then
    local highest
    highest=$(printf '%s\n' "${runs[@]}" | grep -E '^[0-9.]+$' | sort -g | tail -1)
    echo "| $name | $budget | $(printf '%s | ' "${runs[@]}")${highest:-?} |" >>"$peaks"
  fi
}

for shape in "${shapes[@]}"; do
  for budget in "${budgets[@]}"; do
    if [[ $shape == ledger-session && -z ${SHAPES:-} ]]; then
      run ledger-session-none "$shape" "$budget" --ledger-bytes 0 -- "$@"
    fi
    run "$shape" "$shape" "$budget" -- "$@"
  done
done
if [[ -z ${SHAPES:-} && -z ${BUDGETS:-} ]]; then
  run creates-under-queries creates-under-queries 32 -- "$@"
  for budget in 32 64; do
    run creates-past-share creates-past-share "$budget" -- "$@"
    run creates-past-share-oskel creates-past-share "$budget" --storage oskel --contributions 22000 -- "$@"
  done
fi
echo
cat "$table"
echo
cat "$kinds"
((repeat > 1)) && { echo; cat "$peaks"; }
exit 0
