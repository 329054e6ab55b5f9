#!/usr/bin/env bash
# Installs what building the programs needs (no test tools), builds the programs (no tests) and
# starts the desktop translator, klv-translator.
#
# Who does what: packages are installed as root. Started through sudo, the script builds and
# runs the translator as the user who called sudo (the build folder becomes theirs), so the
# program finds that user's settings, sound server and desktop session. Started by root itself
# (a fresh system with no other user), it builds and runs as root and says so. Started by a user,
# it builds and runs as that user, and asks for sudo only when packages are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KLV_JOBS:-2}

user=
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  user=$SUDO_USER
fi

# Runs a command as the user the translator is for.
as_user() {
  if [[ -z $user ]]; then
    "$@"
    return
  fi
  local uid home
  uid=$(id -u "$user")
  home=$(getent passwd "$user" | cut -d: -f6)
  local vars=(HOME="$home" USER="$user" LOGNAME="$user")
  # The user's session: its runtime folder (the sound server's socket) and its message bus.
  if [[ -d /run/user/$uid ]]; then
    vars+=(XDG_RUNTIME_DIR="/run/user/$uid")
    if [[ -S /run/user/$uid/bus ]]; then
      vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
    fi
  fi
  runuser -u "$user" -- env "${vars[@]}" "$@"
}

echo "== 1/3 packages: what building and running the programs needs (scripts/install-deps.sh --runtime-build)"
if ! bash scripts/install-deps.sh --runtime-build; then
  echo "Run it as root, or through sudo: sudo bash scripts/run.sh" >&2
  exit 1
fi

echo "== 2/3 build: the library and the programs, without tests, in build/ ($jobs parallel jobs; KLV_JOBS changes that)"
if [[ -n $user ]]; then
  mkdir -p build
  [[ $(stat -c %U build) == "$user" ]] || chown -R "$user": build
fi
as_user cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_BUILD_TESTS=OFF >/dev/null
as_user cmake --build build -j"$jobs"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  echo "== 3/3 start: build/app/klv-translator${user:+ as $user}"
  echo "It sits in the notification area and shows a subtitle bar; right-click the bar's button for"
  echo "Start, Stop, Configuration and Exit."
  if [[ $(id -u) -eq 0 && -z $user ]]; then
    echo "(running as root: started through sudo from your own account, this script runs it as you)"
  fi
  as_user build/app/klv-translator "$@"
  exit
fi

cat <<'TEXT'
== 3/3 start: not possible here

klv is built, but this machine has no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
desktop translator build/app/klv-translator cannot open its windows here. Start it from a desktop
session, or use the translator without a window:

  export OPENAI_API_KEY=sk-...
  build/cli/klv-translate                    # listens to the default microphone
  build/cli/klv-translate --input speech.wav # hears a WAV file as if it were spoken
  build/cli/klv-translate --help

TEXT
