#!/usr/bin/env bash
# memory_budget_shapes.sh CORVANE BENCH OUT_DIR [bench options...]
#
# Runs memory_budget_bench (BENCH) against the corvane executable CORVANE:
# every shape that stores and reads back, at CORVANE_MEMORY_BUDGET_MB=64 and
# at the default budget, and creates-under-queries also at 32 MiB; one run
# at a time. Each run's output goes to OUT_DIR/SHAPE-BUDGET.txt, headed by
# the command and by the memory available and the load average before it.
# Options after OUT_DIR are passed to every run (e.g. --rss-cap-mb 4096).
# SHAPES and BUDGETS (space-separated) choose other shapes or budgets.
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

shapes=(${SHAPES:-scan-large-braid scan-tagged-braid reads-large-braid meta-braid-rpc meta-braid-tcp
        meta-braid-past-line compress-rpc record-session creates-under-queries})
budgets=(${BUDGETS:-64 default})

run() {
  local shape=$1 budget=$2
  shift 2
  local args=(--shape "$shape")
  [[ $budget != default ]] && args+=(--budget-mb "$budget")
  args+=("$@")
  local file="$out/$shape-$budget.txt"
  {
    echo "\$ memory_budget_bench \$CORVANE ${args[*]}"
    echo "# machine before: $(awk '/MemAvailable/ {printf "%d MiB available", $2 / 1024}' /proc/meminfo)"
    echo "# load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    "$bench" "$corvane" "${args[@]}" 2>&1
    echo "# exit $?"
  } | tee "$file"
}

for shape in "${shapes[@]}"; do
  for budget in "${budgets[@]}"; do
    run "$shape" "$budget" "$@"
  done
done
if [[ -z ${SHAPES:-} && -z ${BUDGETS:-} ]]; then
  run creates-under-queries 32 "$@"
fi
