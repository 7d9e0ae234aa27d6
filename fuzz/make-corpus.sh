#!/usr/bin/env bash
# Makes the fuzzers' seed corpus with the project's sound generator
# (olmsoundgen) and writes it to fuzz/corpus/<target>/, replacing the seeds
# there; saved regression inputs (regression-*) are kept. The files are small
# (short tones at low rates, a few seconds at most) so the corpus stays well
# under 2 MB and each input decodes in milliseconds.
#
#   fuzz/make-corpus.sh [OLMSOUNDGEN]
#
# Without an argument the generator is built in the fuzz build folder
# (OLM_FUZZ_BUILD, default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OLM_FUZZ_BUILD:-$root/build-fuzz}

if [ "$#" -ge 1 ]; then
  gen=$1
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOLM_BUILD_FUZZERS=ON -DOLM_BUILD_SOUNDGEN=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target olmsoundgen >/dev/null
  gen=$build/tools/olmsoundgen/olmsoundgen
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes 4 little-endian bytes of `value` at `offset` of `file`.
patch_u32() {
  local file=$1 offset=$2 value=$3
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((value & 255)) $((value >> 8 & 255)) \
    $((value >> 16 & 255)) $((value >> 24 & 255)))" |
    dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

# --- WAV seeds: what ALUT reads, and what it must refuse without harm.
wav=$work/fuzz_whole_wav
mkdir -p "$wav"
"$gen" wav "$wav/mono16.wav" --rate 11025 --seconds 0.2
"$gen" wav "$wav/stereo16.wav" --channels 2 --rate 11025 --seconds 0.2 --right-freq 660
"$gen" wav "$wav/mono8.wav" --bits 8 --rate 8000 --seconds 0.2
"$gen" wav "$wav/stereo8.wav" --bits 8 --channels 2 --rate 8000 --seconds 0.1
"$gen" wav "$wav/short.wav" --rate 8000 --seconds 0.002
"$gen" wav "$wav/long.wav" --bits 8 --rate 8000 --seconds 2 --music
"$gen" lyingwav "$wav/lie-past-end.wav" --rate 8000 --seconds 0.05 --lie past-end
"$gen" lyingwav "$wav/lie-odd.wav" --rate 8000 --seconds 0.05 --lie odd
"$gen" lyingwav "$wav/lie-zero.wav" --rate 8000 --seconds 0.05 --lie zero
"$gen" unsupportedwav "$wav/extensible.wav" --rate 8000 --seconds 0.05 --format extensible
"$gen" unsupportedwav "$wav/float.wav" --rate 8000 --seconds 0.05 --format float
"$gen" unsupportedwav "$wav/pcm24.wav" --rate 8000 --seconds 0.05 --format pcm24
"$gen" truncate "$wav/mono16.wav" "$wav/cut-in-fmt.wav" 30
"$gen" truncate "$wav/mono16.wav" "$wav/cut-in-data.wav" 1001
"$gen" empty "$wav/empty.wav"
"$gen" notogg "$wav/text.wav"
# A plain 44-byte header: the data size sits at offset 40.
cp "$wav/short.wav" "$wav/huge-data-size.wav"
patch_u32 "$wav/huge-data-size.wav" 40 $((0x7FFFFFF0))

# --- Ogg seeds, shared by the whole-file and the stream target.
ogg=$work/ogg
mkdir -p "$ogg"
"$gen" ogg "$ogg/mono.ogg" --rate 22050 --seconds 0.3
"$gen" ogg "$ogg/stereo.ogg" --channels 2 --rate 22050 --seconds 0.3 --right-freq 660
"$gen" ogg "$ogg/short.ogg" --rate 8000 --seconds 0.01
# Three seconds of stereo at 44.1 kHz decode to more than the stream's three
# 256 KiB blocks, so its reads wrap around the ring.
"$gen" ogg "$ogg/long.ogg" --channels 2 --seconds 3 --music --quality -0.1
"$gen" chained "$ogg/chained.ogg" --rate 22050 --seconds 0.2 --then --channels 2 --rate 11025
# Cut in the first page, in the setup header (the second page runs past
# byte 2000 in every file the encoder makes) and among the audio pages.
"$gen" truncate "$ogg/mono.ogg" "$ogg/cut-first-page.ogg" 30
"$gen" truncate "$ogg/mono.ogg" "$ogg/cut-mid-header.ogg" 1000
size=$(stat -c %s "$ogg/long.ogg")
"$gen" truncate "$ogg/long.ogg" "$ogg/cut-mid-audio.ogg" $((size * 3 / 4))
"$gen" notogg "$ogg/text.ogg"
"$gen" notogg "$ogg/random.ogg" --random
"$gen" empty "$ogg/empty.ogg"
cp "$wav/mono8.wav" "$ogg/wav-bytes.ogg"

# --- FLAC, Ogg Opus and MP3 seeds, shared by both libsndfile targets, made
# by Debian's encoders (scripts/install-deps.sh installs them) from sox's
# tones: short, so each decodes in milliseconds.
snd=$work/sndfile
mkdir -p "$snd"
sox -n -r 8000 -b 16 -c 1 "$work/mono.wav" synth 0.2 sine 440 vol 0.5
sox -n -r 11025 -b 16 -c 2 "$work/stereo.wav" synth 0.2 sine 440 sine 660 vol 0.5
sox -n -r 8000 -b 16 -c 6 "$work/surround.wav" synth 0.1 sine 300 sine 400 sine 500 sine 600 sine 700 sine 800 vol 0.5
for name in mono stereo surround; do
  flac -s -f -o "$snd/$name.flac" "$work/$name.wav"
  opusenc --quiet --bitrate 16 "$work/$name.wav" "$snd/$name.opus"
done
lame --quiet -b 32 "$work/mono.wav" "$snd/mono.mp3"
lame --quiet -b 32 "$work/stereo.wav" "$snd/stereo.mp3"
for name in mono.flac stereo.opus stereo.mp3; do
  size=$(stat -c %s "$snd/$name")
  "$gen" truncate "$snd/$name" "$snd/cut-head-$name" 40
  "$gen" truncate "$snd/$name" "$snd/cut-mid-$name" $((size / 2))
done

for target in fuzz_whole_wav fuzz_whole_ogg fuzz_stream_ogg fuzz_whole_sndfile fuzz_stream_sndfile; do
  dest=$root/fuzz/corpus/$target
  mkdir -p "$dest"
  find "$dest" -maxdepth 1 -type f ! -name 'regression-*' -delete
  case "$target" in
    fuzz_whole_wav) src=$wav ;;
    *sndfile) src=$snd ;;
    *) src=$ogg ;;
  esac
  cp "$src"/* "$dest"/
  echo "make-corpus: $target: $(find "$dest" -type f | wc -l) files, $(du -sh "$dest" | cut -f1)"
done
