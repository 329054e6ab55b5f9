#!/usr/bin/env bash
# Installs the Debian packages that klv needs. Idempotent: packages already present are left as
# they are. Run as root on Debian 12.
#   install-deps.sh                  everything: build, run, test, benchmark and package (tests, CI)
#   install-deps.sh --runtime-build  only what building and running the programs needs (run.sh)
#   install-deps.sh --package        that, and the tools that make and check the Debian packages
set -euo pipefail

mode=${1:-full}
case $mode in
  full | --runtime-build | --package) ;;
  *) echo "usage: $0 [--runtime-build | --package]" >&2; exit 2 ;;
esac

# What building and running the programs needs.
runtime=(
  # tool chain
  build-essential cmake ninja-build pkg-config
  # library dependencies
  libcurl4-openssl-dev libssl-dev ca-certificates libcpp-httplib-dev libboost-dev
  # desktop program and platform layer
  qt6-base-dev libpulse-dev libmpg123-dev libspeechd-dev libsecret-1-dev
  # voice activity detection, a way of cutting utterances
  libwebrtc-audio-processing-dev
  # the system voice that speaks translations
  speech-dispatcher speech-dispatcher-espeak-ng
)
# What making and checking the Debian packages adds.
packaging=(dpkg-dev lintian)

packages=("${runtime[@]}")
if [[ $mode == --package ]]; then
  packages+=("${packaging[@]}")
fi
if [[ $mode == full ]]; then
  packages+=(
    "${packaging[@]}"
    # the sanitizer and fuzzing tool chain
    clang libclang-rt-14-dev
    # the style tools that scripts/lint.sh runs
    clang-format clang-tidy
    # certificates made at test time
    openssl
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    rapidjson-dev nlohmann-json3-dev libsimdjson-dev libjwt-dev
    # real peers used by the integration tests
    tinyproxy dante-server
    # a virtual sound server and spoken fixtures for the audio tests
    pulseaudio pulseaudio-utils espeak-ng lame sox
    # a virtual display with a compositor and a tray host for the window tests and screenshots
    xvfb xauth xcompmgr trayer imagemagick x11-utils libxtst6
    # independent implementations that the signing tests check against
    python3-botocore python3-jwt python3-cryptography
    # a private session bus for the stand-in of the desktop's secret service
    dbus-daemon
    # a WebSocket server for the stand-ins of the realtime translation session
    python3-websockets
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${#missing[@]} packages (and what they depend on): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Package scripts must not start system services (tinyproxy, danted): the tests start their own.
  policy=/usr/sbin/policy-rc.d
  created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod +x "$policy"; created_policy=1
  fi
  trap '[[ $created_policy == 1 ]] && rm -f "$policy"' EXIT
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all ${#packages[@]} packages are installed"
fi

# A locale whose decimal separator is a comma, for the tests that show number formatting does not
# follow the user's locale.
[[ $mode == full ]] || exit 0
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [[ $(id -u) -eq 0 ]]; then
    dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q 'install ok installed' ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends locales; }
    localedef -i de_DE -f UTF-8 de_DE.UTF-8
  else
    echo "install-deps: the locale de_DE.UTF-8 is missing; generating it needs root" >&2
  fi
fi
