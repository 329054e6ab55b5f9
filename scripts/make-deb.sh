#!/usr/bin/env bash
# Builds the Debian packages of klv into dist/:
#   klv-translator_<version>_amd64.deb  klv-translator, klv-translate and klv-openai with their
#                                       manual pages, the desktop entry, its icon, AppStream metadata
#   libklv-dev_<version>_amd64.deb      the library: static libraries, headers, the CMake package klv
# from a release build without tests (build-deb/) with Debian's hardening flags, through CPack
# (dependencies on shared libraries worked out by dpkg-shlibdeps). Then checks them with lintian
# (errors fail the script) and runs klv-translate --help from them unpacked into an empty root.
# Install with: sudo apt install ./dist/klv-translator_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KLV_JOBS:-2}

echo "== packages: what building the programs and the Debian packages needs (scripts/install-deps.sh --package)"
bash scripts/install-deps.sh --package

echo "== build: release, no tests, in build-deb/ ($jobs parallel jobs)"
# Debian's compiler and linker flags (stack protector, fortified functions, read-only relocations,
# immediate binding), without debugging information: the packages carry none.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKLV_BUILD_TESTS=OFF >/dev/null
cmake --build build-deb -j"$jobs"

echo "== packages, lintian and a trial from an unpacked root (build-deb/debian/)"
bash tests/package/debian.sh cpack build-deb build-deb/debian
mkdir -p dist
rm -f dist/klv-translator_*.deb dist/libklv-dev_*.deb
cp build-deb/debian/*.deb dist/
echo "== done:"
ls -l dist/*.deb
