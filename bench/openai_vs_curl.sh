#!/usr/bin/env bash
# One upload per process: klv-openai's audio.translations.create against the curl command line
# sending the same 3-second 16 kHz WAV as multipart/form-data to a local HTTPS stand-in (TLS 1.3,
# a test authority). Both trust the system's authorities and the stand-in's, so both read the
# whole system bundle: klv-openai through --ca-file, curl through a copy of the bundle with the
# stand-in's authority appended. Prints the median wall time and peak resident memory of each
# (GNU time's elapsed seconds and maximum RSS) and their ratio and difference.
#
#   bash bench/openai_vs_curl.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-30}
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The test authority and the stand-in's certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=klv-bench-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$work/server.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.pem" >"$work/bundle.pem"

# 3 s of 16 kHz mono 16-bit samples.
/usr/bin/python3 - "$work/utterance.wav" <<'EOF'
import random, struct, sys
data = bytes(random.Random(3).getrandbits(4) for _ in range(3 * 16000 * 2))
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)
EOF

# The stand-in: reads the request's body and answers {"text": "..."}; one thread per connection.
/usr/bin/python3 - "$work" <<'EOF' &
import http.server, ssl, sys
work = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"text": "Hello, world."}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.load_cert_chain(work + "/server.pem", work + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(work + "/port", "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
EOF
server=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
url=https://127.0.0.1:$(cat "$work/port")/v1

klv=("$build/cli/klv-openai" --base-url "$url" --ca-file "$work/ca.pem" api audio.translations.create
  -f "$work/utterance.wav" -m whisper-1)
peer=(curl -sS --fail --cacert "$work/bundle.pem" -H "Authorization: Bearer sk-bench"
  -F model=whisper-1 -F "file=@$work/utterance.wav" "$url/audio/translations")
export OPENAI_API_KEY=sk-bench

# Prints "median-seconds median-KiB" of the runs recorded under a name.
measure() {
  local name=$1
  sort -n "$work/$name.s" | awk '{ a[NR] = $1 } END { printf "%s ", a[int((NR + 1) / 2)] }'
  sort -n "$work/$name.k" | awk '{ a[NR] = $1 } END { printf "%s\n", a[int((NR + 1) / 2)] }'
}
"${klv[@]}" >/dev/null
"${peer[@]}" >/dev/null
# One run of a command under GNU time: the wall time (microseconds, around GNU time, whose own
# figure has 10 ms steps) and the peak resident memory go to $work/NAME.s and NAME.k.
run() {
  local name=$1 t0 t1
  shift
  t0=${EPOCHREALTIME/./}
  /usr/bin/time -f '%M' -o "$work/t" "$@" >/dev/null
  t1=${EPOCHREALTIME/./}
  awk -v d=$((t1 - t0)) 'BEGIN { printf "%.6f\n", d / 1e6 }' >>"$work/$name.s"
  cat "$work/t" >>"$work/$name.k"
}
for _ in $(seq "$runs"); do
  run klv "${klv[@]}"
  run curl "${peer[@]}"
done
read -r ks kk < <(measure klv)
read -r cs ck < <(measure curl)
awk -v ks="$ks" -v kk="$kk" -v cs="$cs" -v ck="$ck" -v runs="$runs" 'BEGIN {
  printf "klv-openai: median %.1f ms, peak %.1f MiB (%d runs)\n", ks * 1000, kk / 1024, runs
  printf "curl:       median %.1f ms, peak %.1f MiB\n", cs * 1000, ck / 1024
  printf "klv-openai takes %.2fx curl'"'"'s time and %+.1f MiB of its peak memory\n", (cs > 0 ? ks / cs : 0), (kk - ck) / 1024
}'
