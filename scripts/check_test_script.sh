#!/usr/bin/env bash
# Checks scripts/test.sh itself, in a scratch copy whose setup, builds, fuzz
# target and ctest are stand-ins that take a moment each:
# - the optimised build left in the background (a process group: a script
#   and the compiler processes it started) ends when the run fails early;
# - the sanitized tests never see a CORVANE_TEST_BINARY from the caller's
#   environment;
# - the run fails when a selection of the tests run against the optimised
#   build matches no test, and passes when each matches some.
# Exits non-zero when any does not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
# The stand-in build's processes write their ids to $scratch/build-pids; a
# process ended but not yet collected by its parent counts as ended.
alive() {
  local pid
  for pid in $(cat "$scratch/build-pids" 2>/dev/null); do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in ''|Z*) ;; *) echo "$pid" ;; esac
  done
}
cleanup() {
  local pid
  for pid in $(alive); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/scripts" "$scratch/bin"
cp scripts/test.sh scripts/check_coroutines.py "$scratch/scripts/"
printf '#!/usr/bin/env bash\n' >"$scratch/scripts/setup.sh"
# The sanitized build makes one fuzz target that finds nothing.
cat >"$scratch/scripts/build.sh" <<'EOF'
#!/usr/bin/env bash
mkdir -p "$1/fuzz"
printf '#!/usr/bin/env bash\nexit 0\n' >"$1/fuzz/fuzz_stand_in"
chmod +x "$1/fuzz/fuzz_stand_in"
EOF
# The optimised build: a script and a long "compile" it started.
cat >"$scratch/scripts/build_release.sh" <<'EOF'
#!/usr/bin/env bash
sleep 600 &
echo "$$ $!" >>"$SCRATCH/build-pids"
wait
EOF
# The sanitized tests: note the binary the process tests would start, then fail.
cat >"$scratch/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "${CORVANE_TEST_BINARY-unset}" >"$SCRATCH/ctest-saw"
sleep 1
exit 1
EOF
chmod +x "$scratch/bin/ctest"
# Stand-ins need no git checkout: the coroutine check reads an empty tree.
(cd "$scratch" && git init -q . && git add -A)

status=0
SCRATCH=$scratch PATH="$scratch/bin:$PATH" CORVANE_TEST_BINARY=/elsewhere/corvane \
  bash "$scratch/scripts/test.sh" >"$scratch/run.log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  cat "$scratch/run.log"; echo "check_test_script: the run passed though its tests failed"; exit 1
fi
saw=$(cat "$scratch/ctest-saw" 2>/dev/null || echo "ctest never ran")
if [ "$saw" != unset ]; then
  cat "$scratch/run.log"; echo "check_test_script: the sanitized tests ran with CORVANE_TEST_BINARY=$saw"; exit 1
fi
sleep 0.5
if [ ! -s "$scratch/build-pids" ]; then
  cat "$scratch/run.log"; echo "check_test_script: the stand-in optimised build never started"; exit 1
fi
left=$(alive)
if [ -n "$left" ]; then
  echo "check_test_script: the optimised build outlived the failed run:"
  ps -o pid,pgid,args -p "$(echo $left | tr ' ' ,)"; exit 1
fi

# The phase against the optimised build: its builds succeed at once, and a
# stand-in ctest answers as ctest does, passing every sanitized test and,
# for the run against the optimised build (its CORVANE_TEST_BINARY set),
# finding no test in the selection $EMPTY names ("stops", the stops under
# load, or "others", the rest): then it fails only when told to by
# --no-tests=error.
printf '#!/usr/bin/env bash\n' >"$scratch/scripts/build_release.sh"
cat >"$scratch/bin/ctest" <<'EOF'
#!/usr/bin/env bash
if [ -z "${CORVANE_TEST_BINARY-}" ]; then echo "100% tests passed, 0 tests failed out of 3"; exit 0; fi
case " $* " in *" -E "*) selection=others ;; *) selection=stops ;; esac
if [ "$selection" = "$EMPTY" ]; then
  echo "No tests were found!!!"
  case " $* " in *" --no-tests=error "*) exit 8 ;; esac
  exit 0
fi
echo "100% tests passed, 0 tests failed out of 2"
EOF
for empty in none stops others; do
  status=0
  SCRATCH=$scratch EMPTY=$empty PATH="$scratch/bin:$PATH" bash "$scratch/scripts/test.sh" >"$scratch/run.log" 2>&1 ||
    status=$?
  if [ "$empty" = none ] && [ "$status" -ne 0 ]; then
    cat "$scratch/run.log"; echo "check_test_script: the stand-in run failed with every selection matching"; exit 1
  fi
  if [ "$empty" != none ] && [ "$status" -eq 0 ]; then
    cat "$scratch/run.log"
    echo "check_test_script: the run passed though its $empty selection against the optimised build matched no test"
    exit 1
  fi
done
echo "check_test_script: a failed run ends its background build, the sanitized tests choose their own binary, and"
echo "  a selection against the optimised build that matches no test fails the run"
