#!/usr/bin/env bash
# Takes the README's screenshots from the real klv-translator on a virtual display: the
# configuration page (first start, no key), the log page with the subtitle bar showing a
# translation (speech played into a virtual microphone, translated by a local HTTPS stand-in), the
# bar showing a long translation, and the configuration page cutting by voice detection with the
# input level meter live while speech is heard. Settings, transcripts and recordings go to a
# temporary folder, never to the user's home.
#
#   bash scripts/screenshots.sh [build-dir]     # writes docs/*.png
#
# Needs Xvfb, xcompmgr, trayer, imagemagick, pulseaudio, espeak-ng, openssl (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
pids=()
cleanup() {
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do p=${pids[i]}; kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash scripts/test-services.sh stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# A virtual display (a free number), a compositor for the translucent bar, a tray host.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 2>/dev/null &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
xcompmgr >/dev/null 2>&1 & pids+=($!)
trayer --edge bottom --align right --widthtype pixel --width 100 --height 32 >/dev/null 2>&1 & pids+=($!)

# Sound server with a virtual microphone that hears what the speakers play.
bash scripts/test-services.sh start

# An HTTPS stand-in for the OpenAI server; it answers every upload with the text in reply.txt.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/server.py" <<'PY'
import http.server, json, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(sys.argv[3], encoding="utf-8") as f: body = json.dumps({"text": f.read().strip()}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
echo "Good morning! Could you tell me where the train station is?" >"$work/reply.txt"
/usr/bin/python3 "$work/server.py" "$work/cert.pem" "$work/key.pem" "$work/reply.txt" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
export OPENAI_BASE_URL=https://127.0.0.1:$(cat "$work/port")/v1 SSL_CERT_FILE=$work/cert.pem

window_id() { xwininfo -name "$1" | awk '/Window id:/ {print $4}'; }
shot() { import -window "$(window_id "$1")" "$2"; }
# Clicks at a point of a window (X, Y from its top-left corner) through the XTest extension.
click() {
  local pos
  pos=$(xwininfo -id "$(window_id "$1")" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x, y}')
  /usr/bin/python3 - "$pos" "$2" "$3" <<'PY'
import ctypes, sys, time
x0, y0 = map(int, sys.argv[1].split()); x, y = x0 + int(sys.argv[2]), y0 + int(sys.argv[3])
xlib = ctypes.CDLL("libX11.so.6"); xtst = ctypes.CDLL("libXtst.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
d = ctypes.c_void_p(xlib.XOpenDisplay(None))
xtst.XTestFakeMotionEvent(d, -1, x, y, 0); xlib.XFlush(d); time.sleep(0.2)
xtst.XTestFakeButtonEvent(d, 1, 1, 0); xtst.XTestFakeButtonEvent(d, 1, 0, 0); xlib.XFlush(d)
xlib.XCloseDisplay(d)
PY
}

# 1. First start without a key: the configuration page.
"$build/app/klv-translator" --settings "$work/first.ini" >/dev/null 2>&1 & app=$!
sleep 3
shot "OpenAI Translator - Kelvora Software" "$out/configuration.png"
kill "$app"; wait "$app" || true

# 2. With a key: listening at once; speech played to the microphone is translated.
printf '[OPENAI]\nAPI_KEY=sk-demo\n[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nFilename=%s\n' "$work/rec.wav" >"$work/key.ini"
"$build/app/klv-translator" --settings "$work/key.ini" --show >/dev/null 2>&1 & app=$!
sleep 3
espeak-ng -w "$work/speech.wav" "Buenos días, ¿me puede decir dónde está la estación de tren?"
paplay "$work/speech.wav"
sleep 4
shot "OpenAI Translator - Kelvora Software" "$out/log.png"
import -window root "$out/desktop.png"
shot "Translator - Controls" "$out/bar.png"

# 3. A long translation: the bar grows to show it whole, the earlier one above it.
echo "At the station, take the second train towards the airport, get off after three stops, cross the \
square in front of the cathedral and you will find the ticket office on your left, next to the \
bakery that is open until ten in the evening." >"$work/reply.txt"
paplay "$work/speech.wav"
sleep 4
shot "Translator - Controls" "$out/bar-long.png"
kill "$app"; wait "$app" || true

# 4. Cutting by voice detection: the configuration page while speech is heard, the meter live.
printf '[OPENAI]\nAPI_KEY=sk-demo\n[TEXTTOSPEECH]\nEnabled=0\n[SPEECHTOTEXT]\nFilename=%s\n[LEVEL]\nVoiceDetection=1\n' \
  "$work/rec.wav" >"$work/voice.ini"
"$build/app/klv-translator" --settings "$work/voice.ini" --show >/dev/null 2>&1 & app=$!
sleep 3
click "OpenAI Translator - Kelvora Software" 75 14  # the "Configuration" tab
sleep 1
paplay "$work/speech.wav" & player=$!
sleep 1.3
shot "OpenAI Translator - Kelvora Software" "$out/configuration-level.png"
wait "$player" || true
kill "$app"; wait "$app" || true
echo "screenshots written to $out/"
