#!/usr/bin/env bash
# Takes the README's screenshots from the real klv-translator on a virtual display: the
# configuration page (first start, no key), and the log page with the subtitle bar showing a
# translation (speech played into a virtual microphone, translated by a local HTTPS stand-in).
#
#   bash scripts/screenshots.sh [build-dir]     # writes docs/*.png
#
# Needs Xvfb, xcompmgr, trayer, imagemagick, pulseaudio, espeak-ng, openssl (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=docs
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

# An HTTPS stand-in for the OpenAI server.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
cat >"$work/server.py" <<'PY'
import http.server, json, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = json.dumps({"text": "Good morning! Could you tell me where the train station is?"}).encode()
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = c.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
/usr/bin/python3 "$work/server.py" "$work/cert.pem" "$work/key.pem" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
export OPENAI_BASE_URL=https://127.0.0.1:$(cat "$work/port")/v1 SSL_CERT_FILE=$work/cert.pem

shot() { import -window "$(xwininfo -name "$1" | awk '/Window id:/ {print $4}')" "$2"; }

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
kill "$app"; wait "$app" || true
echo "screenshots written to $out/"
