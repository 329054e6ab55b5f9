#!/usr/bin/env bash
# Installs what is needed, builds klv and starts the desktop translator, klv-translator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${KLV_JOBS:-2}"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  echo "Starting build/app/klv-translator (it sits in the notification area and shows a subtitle bar;"
  echo "right-click the bar's button for Start, Stop, Configuration and Exit)."
  exec build/app/klv-translator "$@"
fi

cat <<'TEXT'

klv is built, but this machine has no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
desktop translator build/app/klv-translator cannot open its windows here. Start it from a desktop
session, or use the translator without a window:

  export OPENAI_API_KEY=sk-...
  build/cli/klv-translate                    # listens to the default microphone
  build/cli/klv-translate --input speech.wav # hears a WAV file as if it were spoken
  build/cli/klv-translate --help

TEXT
