#!/usr/bin/env bash
# Runs every benchmark once, side by side with its peers, and writes
# bench/RESULTS.md: `bash bench/run.sh`. Takes 35 to 40 minutes.
#
# Installs what is missing (scripts/install-deps.sh, bench/setup.sh), builds
# in OLM_BENCH_BUILD_DIR (default build-bench/), makes the sound files with
# the project's generator, starts a private sound server of its own, then
# runs the contenders in turns: every comparison is measured within one run,
# its rounds interleaved. Raw lines, logs and files stay in
# <build>/bench-run/.
#
# Settings (environment): BENCH_LOAD_ROUNDS, BENCH_PARALLEL_TURNS,
# BENCH_STREAM_ROUNDS, BENCH_STREAM_SECONDS, BENCH_STREAM_COUNTS,
# BENCH_MEMORY_ROUNDS, BENCH_STALL_STARTS, BENCH_LATENCY_ROUNDS,
# BENCH_UPDATE_REPETITIONS, and BENCH_CPU, the processor single-threaded
# figures are pinned to (default: the last one; the library pins its update
# thread to the first).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OLM_BENCH_BUILD_DIR:-$root/build-bench}
build_type=RelWithDebInfo
load_rounds=${BENCH_LOAD_ROUNDS:-10}
parallel_turns=${BENCH_PARALLEL_TURNS:-40}
stream_rounds=${BENCH_STREAM_ROUNDS:-5}
stream_seconds=${BENCH_STREAM_SECONDS:-10}
read -r -a stream_counts <<<"${BENCH_STREAM_COUNTS:-1 8 32 128 256}"
memory_rounds=${BENCH_MEMORY_ROUNDS:-5}
stall_starts=${BENCH_STALL_STARTS:-100}
latency_rounds=${BENCH_LATENCY_ROUNDS:-30}
update_repetitions=${BENCH_UPDATE_REPETITIONS:-10}
export BENCH_CPU=${BENCH_CPU:-$(($(nproc) - 1))}

say() { echo "bench: $*"; }

bash "$root/scripts/install-deps.sh"
bash "$root/bench/setup.sh"

# The library as it is built now: the commit, and whether its sources differ
# from it.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain -- OLMSound Platform OLMFileSystem 2>/dev/null)" ]; then
  commit="$commit with uncommitted changes to the library"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="$build_type" -DOLM_BUILD_TESTS=ON -DOLM_BUILD_BENCHMARKS=ON >/dev/null
targets=(olmsoundgen olmbench olmbench_update benchreport)
have_sfml=
have_sdl=
have_peers=
if grep -q '^SFML_AUDIO_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; then targets+=(sfmlbench); have_sfml=1; fi
if grep -q '^SDL2_MIXER_FOUND:INTERNAL=1' "$build/CMakeCache.txt"; then targets+=(sdlbench); have_sdl=1; fi
if [ -n "$have_sfml" ] && [ -n "$have_sdl" ]; then targets+=(peerbench); have_peers=1; fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

bin=$build/bench
work=$build/bench-run
rm -rf "$work"
mkdir -p "$work/logs"
raw=$work/raw.txt
meta=$work/meta.txt
: >"$raw"

music=$work/music60.ogg
short=$work/short2.ogg
"$build/tools/olmsoundgen/olmsoundgen" ogg "$music" --channels 2 --rate 44100 --seconds 60 --quality 0.4 --music
"$build/tools/olmsoundgen/olmsoundgen" ogg "$short" --channels 1 --rate 22050 --seconds 2 --quality 0.4 --music
# The same kind of music in the formats libsndfile decodes, for their rows
# of the whole-file load (made by Debian's encoders from a WAV).
music_wav=$work/music60.wav
"$build/tools/olmsoundgen/olmsoundgen" wav "$music_wav" --channels 2 --rate 44100 --seconds 60 --music
flac -s -f -o "$work/music60.flac" "$music_wav"
opusenc --quiet "$music_wav" "$work/music60.opus"
lame --quiet "$music_wav" "$work/music60.mp3"
# A 2 s effect as games ship it (16-bit PCM WAV), and the small WAV the
# registry's row loads.
effect=$work/wav2.wav
"$build/tools/olmsoundgen/olmsoundgen" wav "$effect" --channels 2 --rate 44100 --seconds 2 --music
small=$work/small.wav
"$build/tools/olmsoundgen/olmsoundgen" wav "$small" --channels 1 --rate 22050 --seconds 0.1
mkdir -p "$work/registered"
# A second file of the same size, for memory after a second load (the
# registry would share the first file's buffer rather than decode it again).
music_second=$work/music60-second.ogg
cp "$music" "$music_second"

rig=$work/rig
bash "$root/scripts/sound-server.sh" start "$rig" >/dev/null
trap 'bash "$root/scripts/sound-server.sh" stop "$rig" >/dev/null' EXIT
# shellcheck source=/dev/null
. "$rig/env"
export SDL_AUDIODRIVER=pulseaudio

# run ROUND PROGRAM ARGS...: the program's lines go to raw.txt behind the
# round number, its standard error (the library's reports) to the log. A
# failed run is told and left out; the tables show what is missing.
run() {
  local round=$1
  shift
  if ! "$@" 2>>"$work/logs/$(basename "$1").log" | sed "s/^/$round /" >>"$raw"; then
    say "failed (left out): $*" >&2
  fi
}

say "1/6 whole-file loads, $load_rounds rounds"
# Every loader in one process, taking turns load by load (peerbench); the
# library alone against the limit where the peers are not built.
loader=olmbench
[ -z "$have_peers" ] || loader=peerbench
for round in $(seq "$load_rounds"); do
  run "$round" "$bin/$loader" load "$music" 6 music60
  run "$round" "$bin/$loader" load "$short" 30 short2
  run "$round" "$bin/$loader" load "$effect" 30 wav2
  # FLAC, Opus and MP3 against a plain libsndfile loop: the library alone.
  for format in flac opus mp3; do
    run "$round" "$bin/olmbench" load "$work/music60.$format" 6 "music60$format"
  done
done

# Instruction counts of the same loads: steady where the machine's noise
# blurs a difference of a percent or two. Two warm-up turns and one measured
# turn, so every load function runs three times.
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  say "1/6 instruction counts (callgrind)"
  for file in music60 short2; do
    out=$work/callgrind.$loader.$file.out
    if ! valgrind --tool=callgrind --callgrind-out-file="$out" "$bin/$loader" load "$work/$file.ogg" 1 "$file" \
      >/dev/null 2>>"$work/logs/callgrind.log"; then
      say "callgrind of $loader failed (left out)" >&2
      continue
    fi
    # The inclusive total of each timed function, from its summary line
    # ("<count> (<share>%)  file.cpp:function [object]"), not from the
    # annotated source or call sites ("=> ...").
    (cd / && callgrind_annotate --inclusive=yes "$out" 2>/dev/null) | awk -v file="$file" '
      !/%\)  [^ =].*\[[^]]*\]$/ { next }
      { gsub(",", "", $1) }
      /::TimeLibraryLoad\(/ { own["olm"] = $1 / 3 }
      /::TimeSfmlLoad\(/ { own["sfml"] = $1 / 3 }
      /::TimeSdlLoad\(/ { own["sdl"] = $1 / 3 }
      /::TimeLimitLoad\(/ { limit = $1 / 3 }
      END { for (who in own) if (own[who] > 0 && limit > 0) printf "1 callgrind %s %s %.0f %.0f\n", file, who, own[who], limit }' >>"$raw"
  done
else
  say "valgrind not found: no instruction counts" >&2
fi

say "1/6 loads beside 0, 500 and 2000 registered buffers"
run 1 "$bin/olmbench" registry "$small" "$work/registered" 200

say "2/6 parallel whole-file load, $parallel_turns turns"
run 1 "$bin/olmbench" parallel "$music" "$parallel_turns"

say "3/6 streaming, $stream_rounds rounds of ${stream_seconds} s windows"
for round in $(seq "$stream_rounds"); do
  run "$round" "$bin/olmbench" stream idle 0 "$stream_seconds" "$music"
  for n in "${stream_counts[@]}"; do
    # Turns rotate from round to round, so no contender always goes first.
    contenders=(olm raw sfml)
    shift_by=$(((round - 1) % 3))
    contenders=("${contenders[@]:$shift_by}" "${contenders[@]:0:$shift_by}")
    for contender in "${contenders[@]}"; do
      case $contender in
        olm | raw) run "$round" "$bin/olmbench" stream "$contender" "$n" "$stream_seconds" "$music" ;;
        sfml) [ -z "$have_sfml" ] || run "$round" "$bin/sfmlbench" stream "$n" "$stream_seconds" "$music" ;;
      esac
    done
  done
done

say "4/6 update thread (Google Benchmark, $update_repetitions repetitions)"
OLMBENCH_MUSIC=$music OLMBENCH_SHORT=$short "$bin/olmbench_update" \
  --benchmark_repetitions="$update_repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/update.csv" --benchmark_out_format=csv \
  >"$work/logs/olmbench_update.out" 2>"$work/logs/olmbench_update.log" || say "olmbench_update failed" >&2

say "5/6 memory, $memory_rounds rounds"
for round in $(seq "$memory_rounds"); do
  run "$round" "$bin/olmbench" memory olm "$music" "$short"
  run "$round" "$bin/olmbench" memory olm-one "$music" "$short"
  run "$round" "$bin/olmbench" memory limit "$music" "$short"
  run "$round" "$bin/olmbench" memory olm-second "$music" "$short" "$music_second"
  run "$round" "$bin/olmbench" memory limit-second "$music" "$short" "$music_second"
  [ -z "$have_sfml" ] || run "$round" "$bin/sfmlbench" memory "$music" "$short"
  [ -z "$have_sdl" ] || run "$round" "$bin/sdlbench" memory "$music" "$short"
done

say "6/6 start latency, $latency_rounds rounds; other threads' waits, $stall_starts stream starts"
run 1 "$bin/olmbench" latency "$music" "$latency_rounds"
run 1 "$bin/olmbench" stall "$music" "$short" "$stall_starts"

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "not installed"; }
{
  printf 'date\t%s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf 'commit\t%s\n' "$commit"
  printf 'machine.cpu\t%s\n' "$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
  printf 'machine.nproc\t%s\n' "$(nproc)"
  printf 'machine.memory\t%s\n' "$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  printf 'machine.kernel\t%s\n' "$(uname -sr)"
  printf 'version.openal\t%s\n' "$(version libopenal1)"
  printf 'version.vorbis\t%s\n' "$(version libvorbis0a)"
  printf 'version.sfml\t%s\n' "$(version libsfml-audio2.5)"
  printf 'version.sdlmixer\t%s\n' "$(version libsdl2-mixer-2.0-0)"
  printf 'version.benchmark\t%s\n' "$(version libbenchmark1debian)"
  printf 'version.compiler\t%s\n' "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt") $(c++ -dumpfullversion)"
  printf 'build.type\t%s\n' "$build_type"
  printf 'bench.cpu\t%s\n' "$BENCH_CPU"
  printf 'load.peers\t%s\n' "${have_peers:+one process}"
  printf 'stream.seconds\t%s\n' "$stream_seconds"
  printf 'update.repetitions\t%s\n' "$update_repetitions"
  printf 'file.music60\t%s\n' "60 s, 44.1 kHz stereo, music-like, Vorbis quality 0.4, $(stat -c %s "$music") bytes"
  printf 'file.music60.seconds\t60\n'
  printf 'file.short2\t%s\n' "2 s, 22.05 kHz mono, music-like, Vorbis quality 0.4, $(stat -c %s "$short") bytes"
  printf 'file.short2.seconds\t2\n'
  printf 'file.wav2\t%s\n' "2 s, 44.1 kHz stereo, music-like, 16-bit PCM WAV, $(stat -c %s "$effect") bytes"
  printf 'file.wav2.seconds\t2\n'
  printf 'file.music60flac\t%s\n' "60 s, 44.1 kHz stereo, music-like, FLAC (flac's default level), $(stat -c %s "$work/music60.flac") bytes"
  printf 'file.music60flac.seconds\t60\n'
  printf 'file.music60opus\t%s\n' "60 s, 44.1 kHz stereo, music-like, Ogg Opus (opusenc's default, decoded at 48 kHz), $(stat -c %s "$work/music60.opus") bytes"
  printf 'file.music60opus.seconds\t60\n'
  printf 'file.music60mp3\t%s\n' "60 s, 44.1 kHz stereo, music-like, MP3 (lame's default 128 kbit/s), $(stat -c %s "$work/music60.mp3") bytes"
  printf 'file.music60mp3.seconds\t60\n'
} >"$meta"

"$bin/benchreport" "$meta" "$raw" "$work/update.csv" >"$root/bench/RESULTS.md"
say "wrote $root/bench/RESULTS.md"
