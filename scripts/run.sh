#!/usr/bin/env bash
# Installs what is needed, builds klv and starts what is built so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${KLV_JOBS:-2}"

if [[ -x build/app/klv-translator ]]; then
  exec build/app/klv-translator "$@"
fi
echo
echo "The desktop translator is not part of this build yet. Built so far:"
echo "  the library (build/*/libklv_*.a); install it with: cmake --install build --prefix /usr/local"
for program in build/cli/klv-openai build/cli/klv-translate; do
  [[ -x $program ]] && echo "  $program (run it with --help)"
done
if [[ -x build/cli/klv-openai ]]; then
  echo
  exec build/cli/klv-openai --help
fi
