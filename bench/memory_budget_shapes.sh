#!/usr/bin/env bash
# memory_budget_shapes.sh CORVANE BENCH OUT_DIR [bench options...]
#
# Runs memory_budget_bench (BENCH) against the corvane executable CORVANE:
# every shape that stores and reads back, at CORVANE_MEMORY_BUDGET_MB=64 and
# at the default budget, and creates-under-queries also at 32 MiB; one run
# at a time. Each run's output goes to OUT_DIR/SHAPE-BUDGET.txt, headed by
# the command and by the memory available and the load average before it.
# The summary rows of every run are gathered, in the order run, into the
# Markdown table OUT_DIR/table.md, whose rows are in the same order for any
# binary, so that the tables of two binaries sit side by side.
# Options after OUT_DIR are passed to every run (e.g. --rss-cap-mb 4096).
# SHAPES and BUDGETS (space-separated) choose other shapes or budgets.
# record-session runs with --contributions 20000 (half its default) and
# creates-under-queries with --requests 3 (creates per client; 5 by
# default), so that each run ends within about three minutes on a busy
# machine; options given after OUT_DIR come after these and win.
# A run that passes RUN_LIMIT seconds (default 300) is ended and said so.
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
limit=${RUN_LIMIT:-300}

shapes=(${SHAPES:-scan-large-braid scan-tagged-braid reads-large-braid meta-braid-rpc meta-braid-tcp
        meta-braid-past-line compress-rpc record-session creates-under-queries})
budgets=(${BUDGETS:-64 default})

table="$out/table.md"
{
  echo "<!-- $corvane ($(stat -c '%y' "$corvane" 2>/dev/null | cut -d. -f1)), bench options: ${*:-none} -->"
} >"$table"
headed=0

run() {
  local shape=$1 budget=$2
  shift 2
  local args=(--shape "$shape")
  [[ $budget != default ]] && args+=(--budget-mb "$budget")
  [[ $shape == record-session ]] && args+=(--contributions 20000)
  [[ $shape == creates-under-queries ]] && args+=(--requests 3)
  args+=("$@")
  local file="$out/$shape-$budget.txt"
  local started=$SECONDS
  {
    echo "\$ memory_budget_bench \$CORVANE ${args[*]}"
    echo "# machine before: $(awk '/MemAvailable/ {printf "%d MiB available", $2 / 1024}' /proc/meminfo)"
    echo "# load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    timeout --kill-after=30 "$limit" "$bench" "$corvane" "${args[@]}" 2>&1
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
    echo "| $shape | $budget | no summary: see $shape-$budget.txt |$(printf ' |%.0s' {1..11})" >>"$table"
  fi
}

for shape in "${shapes[@]}"; do
  for budget in "${budgets[@]}"; do
    run "$shape" "$budget" "$@"
  done
done
if [[ -z ${SHAPES:-} && -z ${BUDGETS:-} ]]; then
  run creates-under-queries 32 "$@"
fi
echo
cat "$table"
