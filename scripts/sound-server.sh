#!/usr/bin/env bash
# A private PulseAudio server with a null sink described "Generic Software",
# the device name the library opens. Everything it owns lives under DIR, and
# clients reach it only through PULSE_SERVER=unix:DIR/runtime/pulse/native,
# so no other server on the machine is used or disturbed.
#
#   sound-server.sh start DIR         start it (stopping an earlier one in DIR first)
#   sound-server.sh stop DIR          stop what start started, by its recorded pids
#   sound-server.sh start-slots DIR   start one server per test slot, in DIR/slot-0,
#                                     DIR/slot-1, ...: OLM_RIG_SLOTS of them, or one
#                                     per processor
#   sound-server.sh stop-slots DIR    stop every slot's server
#
# start also writes DIR/env, which a shell can source to talk to the server.
#
# A slot is a whole server rather than one more sink on a shared one: OpenAL
# Soft names a PulseAudio device by its sink's description, so a second sink
# described "Generic Software" would show as "Generic Software #2", and every
# process opening "Generic Software" would share the first.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|start-slots|stop-slots DIR" >&2
  exit 2
}

[ "$#" -eq 2 ] || usage
command=$1
if [[ "$command" == stop* ]] && [ ! -d "$2" ]; then
  echo "sound-server: nothing to stop in $2"
  exit 0
fi
mkdir -p "$2"
dir=$(cd "$2" && pwd)

runtime=$dir/runtime
socket=$runtime/pulse/native
pidfile=$runtime/pulse/pid
pacat_pidfile=$dir/pacat.pid
log=$dir/pulse.log

# The server's own files (cookie, state) go under DIR rather than a HOME that
# may be unset in CI or belong to someone else.
server_env() {
  env -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u PULSE_CONFIG_PATH \
    HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" \
    XDG_CONFIG_HOME="$dir/home/.config" \
    PULSE_SERVER="unix:$socket" "$@"
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

# A recorded pid counts as ours only while that process still carries this
# rig's runtime folder in its environment, so a recycled pid or another
# PulseAudio on the machine is never signalled.
ours() {
  alive "$1" && tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$runtime"
}

read_pid() {
  if [ -f "$1" ]; then cat "$1"; fi
}

# Waits up to `tenths` tenths of a second for a process to end.
wait_gone() {
  for _ in $(seq "$2"); do alive "$1" || return 0; sleep 0.1; done
  ! alive "$1"
}

stop_server() {
  local pacat_pid server_pid
  pacat_pid=$(read_pid "$pacat_pidfile")
  server_pid=$(read_pid "$pidfile")
  ours "$pacat_pid" || pacat_pid=
  ours "$server_pid" || server_pid=

  # Both take a second or two to wind down, so they are signalled together.
  [ -z "$pacat_pid" ] || kill "$pacat_pid" 2>/dev/null || true
  # --kill reads the pid file under XDG_RUNTIME_DIR, so it reaches this
  # server only.
  [ -z "$server_pid" ] || server_env pulseaudio --kill >/dev/null 2>&1 || true

  if [ -n "$pacat_pid" ] && ! wait_gone "$pacat_pid" 50; then
    kill -9 "$pacat_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && ! wait_gone "$server_pid" 50; then
    kill "$server_pid" 2>/dev/null || true
    wait_gone "$server_pid" 30 || kill -9 "$server_pid" 2>/dev/null || true
  fi
  rm -f "$pacat_pidfile" "$pidfile"
}

fail() {
  echo "sound-server: $*" >&2
  if [ -f "$log" ]; then
    echo "sound-server: last lines of $log:" >&2
    tail -n 20 "$log" >&2
  fi
  stop_server
  exit 1
}

start_server() {
  command -v pulseaudio >/dev/null || fail "pulseaudio is not installed (run scripts/install-deps.sh)"
  command -v pactl >/dev/null || fail "pactl is not installed (run scripts/install-deps.sh)"

  stop_server
  mkdir -p "$runtime" "$dir/home/.config"
  chmod 700 "$runtime"
  rm -f "$log"

  # -n: no default.pa, so neither the machine's nor a user's configuration
  # loads devices or modules into this server.
  server_env pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit=yes \
    -n --use-pid-file=yes --load=module-native-protocol-unix \
    --log-target="file:$log" \
    || fail "pulseaudio did not start"

  local ready=
  for _ in $(seq 100); do
    if server_env pactl info >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.1
  done
  [ -n "$ready" ] || fail "the server at $socket did not answer within 10 s"

  # OLM_SINK_DESCRIPTION names the sink otherwise, for a machine whose only
  # output is not "Generic Software".
  local description=${OLM_SINK_DESCRIPTION:-Generic Software}
  server_env pactl load-module module-null-sink sink_name=olm_generic \
    "sink_properties=device.description=\"${description// /\\ }\"" >/dev/null \
    || fail "could not load the null sink"
  server_env pactl set-default-sink olm_generic || fail "could not make olm_generic the default sink"

  # An idle null sink renders in long blocks, which delays the first playback
  # after a device opens by about 2 s; a silent low-latency stream keeps it
  # rendering in small steps. exec makes the recorded pid pacat's own, and
  # its output goes to files so that whoever waits on this script's output
  # (ctest) does not wait on pacat too.
  (exec env HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" PULSE_SERVER="unix:$socket" \
    pacat --latency-msec=20 -d olm_generic --format=s16le --rate=44100 --channels=2 \
    </dev/zero >/dev/null 2>>"$log") &
  echo $! >"$pacat_pidfile"

  # The silent stream is up once the sink has an input.
  local playing=
  for _ in $(seq 100); do
    if server_env pactl list short sink-inputs 2>/dev/null | grep -q .; then playing=1; break; fi
    alive "$(read_pid "$pacat_pidfile")" || fail "pacat exited"
    sleep 0.1
  done
  [ -n "$playing" ] || fail "the silent stream did not connect within 10 s"

  # The sink finishes the long block it began while idle before it heeds the
  # silent stream, so the monitor stays mute for about 2 s after start. Wait
  # that out here, once, rather than in the first test that records.
  local warm
  warm=$(server_env timeout 10 parec -d olm_generic.monitor --latency-msec=20 --format=s16le \
    --rate=44100 --channels=2 2>>"$log" | head -c 3528 | wc -c) || true
  [ "$warm" = 3528 ] || fail "the sink's monitor delivered nothing within 10 s"

  cat >"$dir/env" <<ENV
export PULSE_SERVER='unix:$socket'
export XDG_RUNTIME_DIR='$runtime'
ENV
  echo "sound-server: running at unix:$socket (pid $(read_pid "$pidfile"))"
}

# Runs this script with `command` on every slot folder at once (each server
# spends about 2 s warming up, so one after the other would add up); fails if
# any of them failed, after all have ended.
each_slot() {
  local command=$1 status=0
  shift
  local slots=("$@") pids=()
  for slot in "${slots[@]}"; do
    bash "$0" "$command" "$slot" >"$slot.log" 2>&1 &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "sound-server: $command ${slots[$i]} failed:" >&2
      cat "${slots[$i]}.log" >&2
      status=1
    fi
  done
  return "$status"
}

start_slots() {
  local count=${OLM_RIG_SLOTS:-$(nproc)}
  [[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "sound-server: OLM_RIG_SLOTS must be a positive number" >&2; exit 2; }
  stop_slots
  local slots=()
  for ((i = 0; i < count; i++)); do
    mkdir -p "$dir/slot-$i"
    slots+=("$dir/slot-$i")
  done
  each_slot start "${slots[@]}" || { stop_slots; exit 1; }
  echo "sound-server: $count slots running under $dir"
}

stop_slots() {
  local slots=("$dir"/slot-*)
  [ -d "${slots[0]}" ] || return 0
  each_slot stop "${slots[@]}" || true
  rm -rf "${slots[@]}"
}

case "$command" in
  start) start_server ;;
  stop) stop_server; echo "sound-server: stopped" ;;
  start-slots) start_slots ;;
  stop-slots) stop_slots; echo "sound-server: slots stopped" ;;
  *) usage ;;
esac
