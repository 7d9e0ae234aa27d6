#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each one from its committed corpus.
#
#   fuzz/run.sh [SECONDS]   SECONDS of fuzzing a target, 60 by default
#   fuzz/run.sh 600         a long run: ten minutes a target
#
# CI calls it with the default. Each target is run in three steps:
#   1. every committed input (fuzz/corpus/<target>/, seeds and regression-*
#      inputs) alone, so a fault that was found before and is not mended
#      yet fails the run every time;
#   2. fuzzing for SECONDS in libFuzzer's fork mode, which goes on past a
#      crash, so one fault does not hide the next;
#   3. every input found in step 2 run again alone and judged.
# The run fails when any input crashes, leaks, times out or runs out of
# memory, unless it only hits a fault listed in fuzz/known-faults (faults
# inside the codec libraries that this library cannot mend), which are
# listed and passed over.
#
# The library opens its device by the name "Generic Software", which OpenAL
# Soft's null backend does not answer to, so a private sound server with a
# sink of that name is started (scripts/sound-server.sh) and stopped at the
# end. Everything is written under the build folder (OLM_FUZZ_BUILD,
# default build-fuzz): the new inputs a run finds in fuzz-work/<target>/corpus
# (the committed corpus is only read), the failing inputs in
# fuzz-work/<target>/artifacts and their reports in fuzz-work/<target>/judged. A failing input worth keeping is
# copied to fuzz/corpus/<target>/regression-<short-name>.
#
# OLM_FUZZ_JOBS sets the number of parallel fuzzing jobs (default 1), and
# OLM_FUZZ_TARGETS the targets to run (default all five, in this order:
# fuzz_whole_wav fuzz_whole_ogg fuzz_stream_ogg fuzz_whole_sndfile
# fuzz_stream_sndfile).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*)
    echo "usage: $0 [SECONDS]" >&2
    exit 2
    ;;
esac
build=${OLM_FUZZ_BUILD:-$root/build-fuzz}
jobs=${OLM_FUZZ_JOBS:-1}
read -r -a targets <<<"${OLM_FUZZ_TARGETS:-fuzz_whole_wav fuzz_whole_ogg fuzz_stream_ogg fuzz_whole_sndfile fuzz_stream_sndfile}"
known=$root/fuzz/known-faults

echo "=== build ($build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOLM_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

rig=$build/fuzz-rig
"$root/scripts/sound-server.sh" start "$rig"
trap '"$root/scripts/sound-server.sh" stop "$rig" >/dev/null' EXIT
# shellcheck source=/dev/null
source "$rig/env"
export ALSOFT_LOGLEVEL=0
# Each fuzzing process makes a scratch folder for its input, which a crash
# leaves behind; they all go here and are cleared by the next run.
export TMPDIR=$build/fuzz-tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# An allocation above 512 MB fails, as it would in the library's 32-bit
# home, and the loaders must take that: a header that declares gigabytes
# then tests the failure path instead of stopping the run, and no run
# stalls while the sanitizer maps and poisons a block of gigabytes.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1
# The suite's leak suppressions: only leaks wholly inside other libraries.
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Options of every run: the library's reports on standard error are closed
# away from libFuzzer's output; an input that takes 25 s is a hang.
common=(-close_fd_mask=2 -timeout=25 -rss_limit_mb=2048)

# Prints the reason of the known fault every failure in report $1 matches;
# prints nothing (and fails) when one failure matches none. With $2 "crashes"
# the leaks of the report are passed over.
known_fault() {
  awk -F'\t' -v crashes="${2:-}" '
    FNR == NR {
      if ($0 !~ /^#/ && NF == 3) { kind[++n] = $1; pattern[n] = $2; reason[n] = $3 }
      next
    }
    /ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)/ && top == "" { intop = 1; next }
    intop && /^ *#[0-9]/ { sub(/^ +/, ""); if (++frames <= 4) top = top " " $0; next }
    intop && frames > 0 { intop = 0 }
    /^SUMMARY: / && !inleak { units[++u] = "crash\t" $0 top; top = ""; frames = 0; intop = 0 }
    /^(Direct|Indirect) leak of / { inleak = 1; units[++u] = "leak\t" $0; next }
    inleak && /^ *#[0-9]/ { sub(/^ +/, ""); units[u] = units[u] " " $0; next }
    inleak && /^$/ { next }
    inleak && !/^ *#/ { inleak = 0 }
    END {
      for (i = 1; i <= u; ++i) {
        split(units[i], part, "\t")
        if (crashes != "" && part[1] == "leak") continue
        ++judged
        found = ""
        for (j = 1; j <= n; ++j) if (kind[j] == part[1] && part[2] ~ pattern[j]) { found = reason[j]; break }
        if (found == "") exit 1
        seen[found] = 1
      }
      if (judged == 0) exit 1
      for (r in seen) print r
    }' "$known" "$1"
}

failed=0
summary=()
declare -A known_counts=()

# Runs each input after $2 alone, several at a time, writing its report to
# $1/<name>.log and its exit status to $1/<name>.status. A full unwind, so
# leak stacks name the frames inside the codec libraries.
rerun() {
  local dir=$1
  shift
  [ "$#" -gt 0 ] || return 0
  local parallel
  parallel=$(nproc)
  [ "$parallel" -le 4 ] || parallel=4
  printf '%s\0' "$@" | ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 xargs -0 -n 1 -P "$parallel" bash -c '
    dir=$1 bin=$2 input=${!#}
    status=0
    "$bin" "${@:3:$#-3}" "$input" >"$dir/${input##*/}.log" 2>&1 || status=$?
    echo "$status" >"$dir/${input##*/}.status"' rerun "$dir" "$bin" "${common[@]}"
}

# The sanitizer and libFuzzer error lines of the reports given, without the
# process number, one a line: the fork-mode parent copies only these lines of
# a failed job into the fuzzing log, never its stack.
error_lines() {
  grep -hE 'ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$@" 2>/dev/null |
    sed -E 's/^==[0-9]+==//' | sort -u
}

# Whether the fuzzing log holds a job's error, other than a leak, that no
# found input placed: every job that failed on an input saved it, and its
# rerun alone prints the same error line and is judged on its own report
# (with its stack), so an error line of the log that no rerun of a found
# input printed belongs to a failure nothing judges. Two jobs that fail on
# the same input save it once, so lines are compared as a set.
other_job_errors() {
  local unplaced
  unplaced=$(comm -23 <(error_lines "$fuzz_log") <(error_lines "$work"/judged/*.log))
  [ -n "$unplaced" ]
}

# Judges the rerun of input $2 from its files in $1; $3 says what the input
# is: "committed", "found" (saved by the fuzzer for failing) or "grown"
# (added to the corpus by this run). Returns 1 for a failure that is not
# known, or a found input that no longer fails (but see leaks below).
judge() {
  local dir=$1 input=$2 what=$3
  local name=${input##*/}
  local report=$dir/$name.log
  if [ "$(cat "$dir/$name.status" 2>/dev/null)" = 0 ]; then
    [ "$what" = found ] || return 0
    # libFuzzer looks for leaks only after an input that allocated more
    # than it freed, and blames that one; memory lost by an earlier input
    # whose count happened to balance (the sound system keeps a buffer
    # object from one input and frees it in another) is blamed on a later
    # one. The check of the grown corpus below runs every input alone.
    # An empty "crash" input is libFuzzer's mark for a job that failed
    # outside any input: a leak LeakSanitizer finds only as the job exits
    # is placed the same way; one with no report at all (seen once, in a
    # run whose own count said no crash) has nothing to place, and the
    # inputs the job added to the corpus are checked next, each alone, as
    # long as every other job error in the log was printed again by the
    # rerun of a found input, which is judged on its own. An error that no
    # found input places still fails the run.
    if [ "${name#leak-}" != "$name" ] ||
       { [ ! -s "$input" ] && ! other_job_errors; }; then
      unplaced=$((unplaced + 1))
      return 0
    fi
    echo "  $name: did not fail when run again alone (report: $report)"
    return 1
  fi
  local reason
  if reason=$(known_fault "$report"); then
    [ "$what" != committed ] || echo "  $name: known fault: $reason"
    while IFS= read -r line; do
      known_counts[$line]=$((${known_counts[$line]:-0} + 1))
    done <<<"$reason"
    return 0
  fi
  echo "  $name: FAILS (report: $report)"
  sed -n '/^==[0-9]*==ERROR\|^SUMMARY\|runtime error\|ERROR: libFuzzer/,/^SUMMARY/p' "$report" | head -60 | sed 's/^/    /'
  return 1
}

for target in "${targets[@]}"; do
  bin=$build/fuzz/$target
  committed=$root/fuzz/corpus/$target
  work=$build/fuzz-work/$target
  rm -rf "$work/artifacts" "$work/replay" "$work/judged" "$work/rechecked"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/replay" "$work/judged" "$work/rechecked"
  case "$target" in
    *sndfile*) dict=$root/fuzz/sndfile.dict ;;
    *wav*) dict=$root/fuzz/wav.dict ;;
    *) dict=$root/fuzz/ogg.dict ;;
  esac

  echo "=== $target: committed inputs"
  inputs=("$committed"/*)
  rerun "$work/replay" "${inputs[@]}"
  for input in "${inputs[@]}"; do
    judge "$work/replay" "$input" committed || failed=1
  done

  echo "=== $target: fuzzing for $seconds s"
  status=0
  "$bin" "${common[@]}" -fork="$jobs" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" -dict="$dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "$committed" >"$work/fuzz.log" 2>&1 || status=$?
  last=$(grep -E '^#[0-9]+: cov: ' "$work/fuzz.log" | tail -n 1 || true)
  if [ -z "$last" ]; then
    echo "  the fuzzer did not run (exit $status); the end of $work/fuzz.log:"
    tail -n 30 "$work/fuzz.log" | sed 's/^/    /'
    failed=1
  fi
  echo "  $last"
  summary+=("$target: ${last:-no run}")

  known_counts=()
  unplaced=0
  fuzz_log=$work/fuzz.log
  mapfile -t found < <(find "$work/artifacts" -maxdepth 1 -type f | sort)
  rerun "$work/judged" "${found[@]}"
  for artifact in "${found[@]}"; do
    judge "$work/judged" "$artifact" found || failed=1
  done
  for reason in "${!known_counts[@]}"; do
    echo "  ${known_counts[$reason]} found inputs hit a known fault: $reason"
  done
  [ "$unplaced" -eq 0 ] || echo "  $unplaced found leaks did not leak alone: their inputs are among those checked next"

  # Every input of the corpus this run grew, alone in a fresh process: a
  # leak, whichever input of a fuzzing job caused it, shows here.
  echo "=== $target: the grown corpus, each input alone"
  known_counts=()
  mapfile -t grown < <(find "$work/corpus" -maxdepth 1 -type f | sort)
  rerun "$work/rechecked" "${grown[@]}"
  for input in "${grown[@]}"; do
    judge "$work/rechecked" "$input" grown || failed=1
  done
  echo "  ${#grown[@]} inputs checked"
  for reason in "${!known_counts[@]}"; do
    echo "  ${known_counts[$reason]} of them hit a known fault: $reason"
  done
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: FAILED: an input crashes, leaks, hangs or runs out of memory (reports above)"
  exit 1
fi
echo "fuzz: passed"
