#!/usr/bin/env bash
# How tavrelrzo fares beside other work, with the default OpenMP environment (no OMP_* variables: the
# programs then let waiting threads sleep, OMP_WAIT_POLICY=PASSIVE):
#   1. the example basin (20 x 20 cells) on the idle machine and beside N busy processes;
#   2. the example with a team in every loop (TAVREL_CELLS_PER_THREAD=1, as a basin above 2 x 16384 cells
#      has), idle and beside the N busy processes, with the threads waiting as the programs choose and as
#      libgomp would by itself (GOMP_SPINCOUNT=300000: each waiting thread spins that often before it
#      sleeps, libgomp's default when OMP_WAIT_POLICY is not set); libgomp's own report of the spin count
#      it took (OMP_DISPLAY_ENV) shows that each setting reached it;
#   3. eight copies of the example side by side, against one copy alone;
#   4. the generated basin of 10^6 cells (bench_tavrelrzo, one step on 1 thread and on all processors) on
#      the idle machine and beside N busy processes, with the parallel efficiency T1 / (P * TP) of the step.
# Every wall time is the best of REPEAT runs (the machine may be shared); the spinning teams, which may take
# minutes a run on a busy machine, the best of SPIN_REPEAT runs, each stopped after SPIN_LIMIT seconds
# (shown as "> SPIN_LIMIT s").
#   bench/under-load.sh [N]       N busy processes (default 2)
#   BUILD=build REPEAT=3 SPIN_REPEAT=1 SPIN_LIMIT=300 COPIES=8 BIG=1 bench/under-load.sh
# BIG=0 leaves the generated basin out (it takes a few minutes). Run it from a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
busy=${1:-2}
build=${BUILD:-build}
repeat=${REPEAT:-3}
spin_repeat=${SPIN_REPEAT:-1}
spin_limit=${SPIN_LIMIT:-300}
limit=""  # seconds after which a run of the example is stopped, none when empty
copies=${COPIES:-8}
big=${BIG:-1}
case $build in /*) ;; *) build=$root/$build ;; esac
program=$build/src/driver/tavrelrzo
bench=$build/bench/bench_tavrelrzo
[ -x "$program" ] || { echo "under-load.sh: no $program; build the release first" >&2; exit 1; }
if [ "$big" = 1 ] && [ ! -x "$bench" ]; then
  echo "under-load.sh: no $bench; build with -DTAVREL_BENCH=ON or set BIG=0" >&2
  exit 1
fi
# The default environment: whatever the caller's shell sets for OpenMP is dropped.
unset OMP_NUM_THREADS OMP_WAIT_POLICY OMP_SCHEDULE OMP_DYNAMIC OMP_PROC_BIND OMP_PLACES GOMP_SPINCOUNT

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrel_under_load_XXXXXX")
loops=()
stop_busy() {
  local p
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
  loops=()
}
cleanup() {
  stop_busy
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_busy() {
  local k
  for ((k = 0; k < busy; ++k)); do
    sh -c 'while :; do :; done' &
    loops+=("$!")
  done
  sleep 1
}

now() { date +%s.%N; }
# The best of a list of seconds.
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# A copy of examples/ of its own for run k, so that outputs of copies side by side never meet.
copy_of_examples() {
  local d=$scratch/copy$1
  rm -rf "$d"
  mkdir -p "$d"
  cp -r "$root/examples" "$d/"
  echo "$d"
}

# One run of the example in the directory given, with the environment assignments that follow it.
run_example() {
  local d=$1
  shift
  local status=0
  (cd "$d" && ${limit:+timeout "$limit"} env "$@" "$program" examples/basin/basin.ctl >/dev/null 2>&1) || status=$?
  # A run stopped at the limit counts with the limit (a lower bound of its time).
  if [ "$status" -ne 0 ] && ! { [ -n "$limit" ] && [ "$status" -eq 124 ]; }; then
    echo "under-load.sh: the example failed in $1" >&2
    exit 1
  fi
}

# The given directories' examples side by side, until all have finished.
run_side_by_side() {
  local d p pids=()
  for d in "$@"; do
    run_example "$d" &
    pids+=("$!")
  done
  for p in "${pids[@]}"; do wait "$p" || exit 1; done
}

# Wall seconds of a command.
wall() {
  local t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

# The best of COUNT runs of the example, with the environment assignments given: example_best COUNT [VAR=value...]
example_best() {
  local count=$1 k d times=()
  shift
  for ((k = 0; k < count; ++k)); do
    d=$(copy_of_examples 0)
    times+=("$(wall run_example "$d" "$@")")
  done
  best "${times[@]}"
}

# The spin count libgomp took in the program with the environment assignments given (its last report: a
# program that starts itself again reports twice).
spin_count() {
  # Without a control file the program writes its usage and ends with status 2.
  { env "$@" OMP_DISPLAY_ENV=verbose "$program" 2>&1 >/dev/null || true; } |
    sed -n "s/.*GOMP_SPINCOUNT = '\(.*\)'/\1/p" | tail -n 1
}

# The example with a team in every loop, idle and beside the busy processes, COUNT runs each, every run
# stopped after LIMIT seconds (none when empty), with the environment assignments given:
#   teams WHAT COUNT LIMIT [VAR=value...]
teams() {
  local what=$1 count=$2 idle loaded
  limit=$3
  shift 3
  idle=$(example_best "$count" TAVREL_CELLS_PER_THREAD=1 "$@")
  start_busy
  loaded=$(example_best "$count" TAVREL_CELLS_PER_THREAD=1 "$@")
  stop_busy
  echo "example, teams, $what, idle:      $(limited "$idle")"
  if [ "$(limited "$idle")" = "$idle s" ] && [ "$(limited "$loaded")" = "$loaded s" ]; then
    echo "example, teams, $what, beside $busy busy: $loaded s  ($(ratio "$loaded" "$idle") x idle)"
  else
    echo "example, teams, $what, beside $busy busy: $(limited "$loaded")"
  fi
  limit=""
}

# Seconds as "12.3 s", or "> LIMIT s" for a run stopped at the limit.
limited() {
  if [ -n "$limit" ] && awk -v t="$1" -v l="$limit" 'BEGIN { exit !(t >= l) }'; then
    echo "> $limit s (stopped)"
  else
    echo "$1 s"
  fi
}

# Wall seconds until `copies` copies of the example started together have all finished.
copies_best() {
  local k j times=() dirs
  for ((k = 0; k < repeat; ++k)); do
    dirs=()
    for ((j = 1; j <= copies; ++j)); do dirs+=("$(copy_of_examples "$j")"); done
    times+=("$(wall run_side_by_side "${dirs[@]}")")
  done
  best "${times[@]}"
}

# Seconds per step of the generated basin on 1 thread and on all processors (bench_tavrelrzo's arguments 1
# and 0), as "t1 tp"; the best of REPEAT program runs each.
big_best() {
  local k out t1s=() tps=()
  for ((k = 0; k < repeat; ++k)); do
    out=$(cd "$scratch" && "$bench" --benchmark_filter='BM_TavrelrzoStep' --benchmark_format=csv 2>/dev/null) || true
    t1s+=("$(echo "$out" | awk -F, '$1 ~ /^"?BM_TavrelrzoStep\/1\// { print $3 / 1000 }')")
    tps+=("$(echo "$out" | awk -F, '$1 ~ /^"?BM_TavrelrzoStep\/0\// { print $3 / 1000 }')")
  done
  echo "$(best "${t1s[@]}") $(best "${tps[@]}")"
}

procs=$(nproc)
echo "machine: $procs processors, load average$(uptime | sed 's/.*load average//')"
echo "best of $repeat runs each; $busy busy processes for the loaded runs"

idle=$(example_best "$repeat")
echo "example, idle:                         $idle s"
start_busy
loaded=$(example_best "$repeat")
stop_busy
echo "example, beside $busy busy processes:     $loaded s  ($(ratio "$loaded" "$idle") x idle; target <= 2)"
echo "libgomp's spin count: $(spin_count) with nothing set (the programs' choice)," \
  "$(spin_count GOMP_SPINCOUNT=300000) with GOMP_SPINCOUNT=300000"
teams "threads sleep (programs' choice)" "$repeat" ""
teams "threads spin (GOMP_SPINCOUNT=300000)" "$spin_repeat" "$spin_limit" GOMP_SPINCOUNT=300000
one=$(example_best "$repeat")
many=$(copies_best)
echo "example, one copy alone:               $one s"
echo "example, $copies copies side by side:       $many s  ($(ratio "$many" "$one") x one copy; target <= 2)"

if [ "$big" = 1 ]; then
  read -r t1 tp <<<"$(big_best)"
  # A benchmark that ended without its rows (its basin refused, a crash) gives no time at all.
  if [ -z "$t1" ] || [ -z "$tp" ]; then
    echo "under-load.sh: $bench gave no time for one step; run it alone to see why" >&2
    exit 1
  fi
  echo "10^6 cells, idle, step on 1 thread:    $t1 s"
  efficiency=$(awk -v a="$t1" -v b="$tp" -v p="$procs" 'BEGIN { printf "%.2f", a / (p * b) }')
  echo "10^6 cells, idle, step on $procs threads:    $tp s  (efficiency T1 / (P TP) = $efficiency; target >= 0.7)"
  start_busy
  read -r l1 lp <<<"$(big_best)"
  stop_busy
  echo "10^6 cells, beside $busy busy, 1 thread:   $l1 s  ($(ratio "$l1" "$t1") x idle)"
  echo "10^6 cells, beside $busy busy, $procs threads:   $lp s  ($(ratio "$lp" "$tp") x idle;" \
    "T1 / TP = $(ratio "$t1" "$lp"))"
fi
echo "load average after: $(uptime | sed 's/.*load average: //')"
