#!/usr/bin/env bash
# Installs what is needed, builds klv, and runs every test:
#   1. the normal build (warnings are errors), the style check of the changed files
#      (scripts/lint.sh --check) and all CTest tests;
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer, and the unit tests again.
# Services that tests need are started by the tests themselves on 127.0.0.1, but for the sound
# server and the speech service of the audio tests (scripts/test-services.sh).
# CTest's summary of the full run is printed last. Exit status 0 only when everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KLV_JOBS:-2}
start=$(date +%s)

bash scripts/install-deps.sh

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/klv-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

echo "== sanitizer build (address, undefined behaviour) =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKLV_WERROR=ON -DKLV_SANITIZE=ON -DKLV_BUILD_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
asan_status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j"$jobs" --output-on-failure >build-asan/ctest.log 2>&1 || asan_status=$?
tail -n 4 build-asan/ctest.log | sed 's/^/sanitizer: /'
if ((asan_status != 0)); then
  grep -E 'Failed|Timeout|Exception|\*\*\*' build-asan/ctest.log | head -40 || true
fi

echo "== build (warnings are errors) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKLV_WERROR=ON -DKLV_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$jobs"

echo "== style of the changed files (scripts/lint.sh --check) =="
lint_status=0
bash scripts/lint.sh --check || lint_status=$?
if ((lint_status != 0)); then
  echo "the changed files break the house style (.clang-format, .clang-tidy): see the lint output above;" \
    "scripts/lint.sh --fix applies the layout and the names" >&2
fi

# The sound server and the speech service of the audio tests, stopped however the run ends.
trap 'bash scripts/test-services.sh stop' EXIT
bash scripts/test-services.sh start || echo "the audio test services did not start: the audio tests will fail" >&2

echo "== all tests (builds and sanitizer run took $(( $(date +%s) - start )) s) =="
status=0
ctest --test-dir build -j"$jobs" --output-on-failure || status=$?

if ((asan_status != 0)); then
  echo "the unit tests failed in the sanitizer build (see build-asan/ctest.log)" >&2
  exit "$asan_status"
fi
if ((lint_status != 0)); then
  echo "the style check failed (scripts/lint.sh --check)" >&2
  exit "$lint_status"
fi
exit "$status"
