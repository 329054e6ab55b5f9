#!/usr/bin/env bash
# Starts and stops the services that the audio tests need, for the current XDG_RUNTIME_DIR:
#   a sound server (PulseAudio) with a null sink "vsink" as the speakers, a source "vmic" that
#   hears whatever the speakers play (the microphone), a silent low-latency stream that keeps the
#   null sink working in small blocks, and the speech service (speech-dispatcher).
#
#   scripts/test-services.sh start [--sound-only]   # prints nothing on success; the services run on
#   scripts/test-services.sh stop                   # stops them by the PIDs that start recorded
#
# --sound-only leaves out the speech service (whose voices hold low-latency streams open on the
# speakers, which makes the sound server work in packets of a few milliseconds; benchmarks of
# capture use it).
#
# XDG_RUNTIME_DIR must be set to a folder of mode 700; PIDs are kept in $XDG_RUNTIME_DIR/klv-services.
set -euo pipefail

: "${XDG_RUNTIME_DIR:?XDG_RUNTIME_DIR must name a private folder}"
state=$XDG_RUNTIME_DIR/klv-services
pulse_pid_file=$XDG_RUNTIME_DIR/pulse/pid

# Waits until Command succeeds, at most Seconds; returns 1 on time-out.
wait_for() {
  local seconds=$1; shift
  local until=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    sleep 0.05
  done
}

# Stops Pid if it is still the program Name (a PID file left from an earlier boot may name
# another process by now).
stop_pid() {
  local pid=$1 name=$2
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == "$name"* ]] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -9 "$pid" 2>/dev/null || true
}

stop() {
  [[ -f $state/spd.pid ]] && stop_pid "$(cat "$state/spd.pid")" speech-dispatch
  [[ -f $state/pacat.pid ]] && stop_pid "$(cat "$state/pacat.pid")" pacat
  rm -f "$state/spd.pid" "$state/pacat.pid"
  [[ -f $pulse_pid_file ]] && stop_pid "$(cat "$pulse_pid_file")" pulseaudio
  rm -f "$pulse_pid_file"
  return 0
}

start() {
  mkdir -p "$state"
  stop
  cat >"$state/ci.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=vsink rate=48000 channels=2
load-module module-remap-source master=vsink.monitor source_name=vmic channels=1
set-default-sink vsink
set-default-source vmic
PA
  # Root runs the server in user mode; its warning about that is harmless.
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n -F "$state/ci.pa" \
    --log-target=file:"$state/pulseaudio.log" 2>/dev/null
  if ! wait_for 10 pactl info; then
    echo "test-services: the sound server did not start (see $state/pulseaudio.log)" >&2
    return 1
  fi
  # Without a stream playing, the null sink works in blocks of two seconds.
  pacat --playback --latency-msec=30 --raw --format=s16le --rate=48000 --channels=2 \
    </dev/zero >/dev/null 2>&1 &
  echo $! >"$state/pacat.pid"
  disown

  [[ ${1:-} == --sound-only ]] && return 0
  speech-dispatcher -d -t 0 -P "$state/spd.pid" >"$state/speech-dispatcher.log" 2>&1 || true
  if ! wait_for 10 test -S "$XDG_RUNTIME_DIR/speech-dispatcher/speechd.sock"; then
    echo "test-services: the speech service did not start (see $state/speech-dispatcher.log)" >&2
    return 1
  fi
}

case ${1:-} in
  start) start "${2:-}" ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
