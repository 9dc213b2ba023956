#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each on its seed corpus of fuzz/corpus/.
#   scripts/fuzz.sh SECONDS [TARGET...]   every target (or the named ones, e.g. gridfile) SECONDS each
#   scripts/fuzz.sh --runs N [TARGET...]  N executions each
#   scripts/fuzz.sh --build               build only
# New corpus entries go to a temporary directory that is removed afterwards; an input that crashes, hangs or
# runs out of memory is kept in build-fuzz/findings/TARGET/ and the script ends with status 1. FUZZ_SEED
# fixes libFuzzer's random seed (CI uses one, so that its short runs take the same inputs every time);
# FUZZ_JOBS the number of build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
TAVREL_EXTRA_PACKAGES="clang libclang-rt-14-dev libomp-dev"
. scripts/deps.sh

limit=()
seed=()
[ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
case "${1:-}" in
  --build) ;;
  --runs) limit=(-runs="${2:?--runs needs a count}"); shift 2 ;;
  ''|-*) echo "usage: scripts/fuzz.sh SECONDS|--runs N|--build [TARGET...]" >&2; exit 2 ;;
  *) limit=(-max_total_time="$1"); shift ;;
esac

build=build-fuzz
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
CC=clang CXX=clang++ configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_FUZZ=ON -DTAVREL_TESTS=OFF \
  -DTAVREL_BENCH=OFF
cmake --build "$build" -j "$jobs" --target fuzz_targets
[ ${#limit[@]} -eq 0 ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# In memory where the machine has it: every input is written to a file.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMP_NUM_THREADS=1
failed=()
for t in "${targets[@]}"; do
  # Absolute: an input runs in the target's scratch directory, where a relative prefix would leave it.
  findings="$PWD/$build/findings/$t"
  mkdir -p "$findings" "$work/$t/corpus" "$work/$t/tmp"
  echo "== $t"
  # The target's scratch directories go below TMPDIR, so that nothing outlives the run even after a crash.
  if ! TMPDIR="$work/$t/tmp" "$build/fuzz/${t}_fuzz" "${limit[@]}" "${seed[@]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work/$t/corpus" "fuzz/corpus/$t" \
      2>"$work/$t/log"; then
    failed+=("$t")
    tail -n 40 "$work/$t/log"
  fi
  grep -E '^stat::number_of_executed_units|^Done|^#[0-9]+ +DONE' "$work/$t/log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
