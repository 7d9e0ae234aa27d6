#!/usr/bin/env bash
# The demo: installs what is missing, builds, makes the scene's sounds with
# the project's generator and plays the scripted scene through the library.
#
# Where this machine has no sound device the library can open, the scene
# plays on the project's own private sound server instead; its output is recorded and
# left as a WAV file and a PNG picture of the mix's level over time, in
# which the fades, the freeze and the group change can be seen.
#
# OLM_BUILD_DIR picks another build folder (default: build/); the results go
# to <build>/demo-output/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${OLM_BUILD_DIR:-$root/build}
out=$build/demo-output
rig=$build/demo-rig

bash "$root/scripts/install-deps.sh" gnuplot-nox
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLM_BUILD_DEMO=ON
cmake --build "$build" -j"$(nproc)" --target olmdemo olmsoundgen

mkdir -p "$out/sounds"
gen=$build/tools/olmsoundgen/olmsoundgen
"$gen" ogg "$out/sounds/music.ogg" --channels 2 --rate 44100 --seconds 12 --music --quality 0.4
"$gen" wav "$out/sounds/blip-low.wav" --channels 1 --seconds 0.5 --freq 330 --level 0.6
"$gen" wav "$out/sounds/blip-high.wav" --channels 1 --seconds 0.5 --freq 990 --level 0.6
"$gen" wav "$out/sounds/engine.wav" --channels 1 --seconds 1 --freq 110 --level 0.8

demo=$build/demo/olmdemo
if device=$("$demo" --probe 2>/dev/null); then
  echo "demo: playing on this machine's sound device \"$device\""
  exec "$demo" "$out/sounds"
fi

echo "demo: no sound device here: playing on a private sound server and recording it"
bash "$root/scripts/sound-server.sh" start "$rig"
recorder=
cleanup() {
  [ -z "$recorder" ] || kill "$recorder" 2>/dev/null || true
  bash "$root/scripts/sound-server.sh" stop "$rig"
}
trap cleanup EXIT
# shellcheck source=/dev/null
. "$rig/env"

parec -d olm_generic.monitor --latency-msec=20 --format=s16le --rate=44100 --channels=2 \
  --file-format=wav "$out/mix.wav" &
recorder=$!
sleep 0.5
"$demo" "$out/sounds" "$out/events.tsv"
sleep 0.5
kill -INT "$recorder"
wait "$recorder" 2>/dev/null || true
recorder=

# Level of each channel in dBFS over 50 ms windows, for the picture.
sox "$out/mix.wav" -t dat - | awk -v window=2205 '
  /^;/ { next }
  { l += $2 * $2; r += $3 * $3; n++
    if (n == window) {
      t += window / 44100
      printf "%.3f %.2f %.2f\n", t, (l > 0 ? 10 * log(l / n) / log(10) : -100), (r > 0 ? 10 * log(r / n) / log(10) : -100)
      l = 0; r = 0; n = 0 } }' > "$out/levels.dat"

# Steps as labels along the top, shifted by the recorder's head start.
awk -F '\t' '{ gsub(/"/, "", $2)
               printf "set arrow from %.2f, graph 0 to %.2f, graph 1 nohead lc rgb \"#bbbbbb\"\n", $1 + 0.5, $1 + 0.5;
               printf "set label \"%s\" at %.2f, graph 0.98 rotate by -90 font \",7\" tc rgb \"#555555\"\n", substr($2, 1, 40), $1 + 0.55 }' \
  "$out/events.tsv" > "$out/events.gp"
gnuplot <<GNUPLOT
set terminal pngcairo size 1400,600
set output "$out/mix.png"
set title "OLMSound demo: level of the recorded mix"
set xlabel "seconds"
set ylabel "RMS level, dBFS"
set yrange [-60:0]
set grid
load "$out/events.gp"
plot "$out/levels.dat" using 1:2 with lines lw 1.5 title "left", \
     "$out/levels.dat" using 1:3 with lines lw 1.5 title "right"
GNUPLOT
echo "demo: the recorded mix is $out/mix.wav"
echo "demo: its picture is $out/mix.png"
