#!/usr/bin/env bash
# Measures klv-translator on a virtual display with a tray host and a silent virtual microphone:
#   - the time from starting the program to its icon being embedded in the tray (median of
#     KLV_BENCH_ROUNDS, 9 unless set), beside a bare Qt 6 tray program's (when the benchmarks are built);
#   - CPU (share of one core) and resident memory while it listens to silence for a minute;
#   - CPU while it streams the microphone to a live translation session (a local stand-in that
#     answers every frame with a text delta and the frame as speech) for as long.
#
#   bash bench/translator_footprint.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
mkdir -m 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do p=${pids[i]}; kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash scripts/test-services.sh stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 2>/dev/null &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
trayer --edge bottom --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 & pids+=($!)
until xwininfo -root -tree 2>/dev/null | grep -q '"panel"'; do sleep 0.05; done
# Without the speech service, whose voices make the sound server work in packets of a few ms.
bash scripts/test-services.sh start --sound-only

# Listening at once (a key is set) to a silent microphone; no request is ever made.
printf '[OPENAI]\nAPI_KEY=sk-bench\n[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nFilename=%s\n' "$work/rec.wav" >"$work/settings.ini"
export OPENAI_BASE_URL=https://127.0.0.1:9/v1

now_ms() { date +%s%3N; }
# The machine's load beside the figures: the start times stretch with it, the ratio less so.
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
# Start to icon: the time from starting a program until its icon is embedded in the tray, in
# $elapsed; the program's process is $app.
time_to_icon() { # window-name-pattern command...
  local pattern=$1 start
  shift
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  app=$!
  until xwininfo -root -tree 2>/dev/null | sed -n '/"panel"/,$p' | grep -q "$pattern"; do sleep 0.01; done
  elapsed=$(($(now_ms) - start))
}
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Rounds alternate between klv-translator and a bare Qt 6 tray program (bench/bare_tray.cpp,
# built with -DKLV_BUILD_BENCH=ON), so a change of the machine's load touches both alike.
rounds=${KLV_BENCH_ROUNDS:-9}
times=() bare=()
for ((run = 1; run <= rounds; run++)); do
  time_to_icon '"klv-translator" "klv-translator"' "$build/app/klv-translator" --settings "$work/settings.ini"
  times+=($elapsed)
  if ((run < rounds)); then kill "$app"; wait "$app" || true; sleep 0.5; fi
  translator=$app
  if [[ -x $build/bench/klv_bench_bare_tray ]]; then
    time_to_icon '"klv-bare-tray":' "$build/bench/klv_bench_bare_tray"
    bare+=($elapsed)
    kill "$app"; wait "$app" || true; sleep 0.5
  fi
  app=$translator
done
echo "start to tray icon: median $(median "${times[@]}") ms (runs: ${times[*]})"
if ((${#bare[@]})); then
  awk -v a="$(median "${times[@]}")" -v b="$(median "${bare[@]}")" -v runs="${bare[*]}" \
    'BEGIN { printf "a bare Qt 6 tray program: median %d ms (runs: %s); klv-translator takes %.2fx its time\n", b, runs, a / b }'
fi

sleep 2
hz=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$app/stat"; }
c0=$(cpu); t0=$(now_ms)
sleep "$seconds"
c1=$(cpu); t1=$(now_ms)
awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((t1 - t0)) \
  'BEGIN { printf "listening to silence for %.0f s: CPU %.2f %% of one core\n", ms / 1000, 100 * c / hz / (ms / 1000) }'
grep -E '^(VmRSS|VmHWM)' "/proc/$app/status" | awk '{printf "%s %.1f MB\n", $1, $2 / 1024}'
if [[ -n ${KLV_BENCH_THREADS:-} ]]; then for t in /proc/$app/task/*; do printf "%s %s\n" "$(cat $t/comm)" "$(awk '{print $14 + $15}' $t/stat)"; done; fi
kill "$app"; wait "$app" || true

# Live translation against the session stand-in of the tests, trusted through its own certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
/usr/bin/python3 -u tests/openai/realtime_peer.py normal "$work/cert.pem" "$work/key.pem" >"$work/peer.out" 2>/dev/null &
pids+=($!)
until grep -q '^PORT' "$work/peer.out" 2>/dev/null; do sleep 0.05; done
port=$(awk '/^PORT/ {print $2; exit}' "$work/peer.out")
printf '[OPENAI]\nAPI_KEY=sk-bench\n[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nFilename=%s\n[ENGINE]\nEngine=live\nTranslateInto=de\n' "$work/rec.wav" >"$work/live.ini"
OPENAI_BASE_URL=https://127.0.0.1:$port/v1 SSL_CERT_FILE=$work/cert.pem \
  "$build/app/klv-translator" --settings "$work/live.ini" >/dev/null 2>&1 &
app=$!
sleep 3
c0=$(cpu); t0=$(now_ms)
sleep "$seconds"
c1=$(cpu); t1=$(now_ms)
awk -v c=$((c1 - c0)) -v hz="$hz" -v ms=$((t1 - t0)) \
  'BEGIN { printf "live translation streaming for %.0f s: CPU %.2f %% of one core\n", ms / 1000, 100 * c / hz / (ms / 1000) }'
kill "$app"; wait "$app" || true
sleep 1
/usr/bin/python3 -c 'import json, sys
for line in open(sys.argv[1]):
    if line.startswith("{"):
        r = json.loads(line)
        print("the session got %d frames (%.1f s of sound)" % (len(r["frames"]), sum(c for _, c in r["frames"]) / 24000))' "$work/peer.out"
