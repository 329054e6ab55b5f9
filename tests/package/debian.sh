#!/usr/bin/env bash
# Run by CTest: makes the Debian packages from the build tree with CPack, checks them with lintian
# (no errors), unpacks them into an empty root (dpkg -x) and runs the programs' help from there.
# Usage: debian.sh CPACK BUILD_DIR WORK_DIR
set -euo pipefail
cpack=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work/root"

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
shopt -s nullglob
program=("$work"/klv-translator_*_amd64.deb)
library=("$work"/libklv-dev_*_amd64.deb)
if ((${#program[@]} != 1 || ${#library[@]} != 1)); then
  echo "expected one klv-translator and one libklv-dev package in $work:" >&2
  ls "$work" >&2
  exit 1
fi

status=0
for deb in "${program[0]}" "${library[0]}"; do
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  if grep -q '^E: ' "$work/lintian.log"; then
    echo "lintian reports errors on $(basename "$deb")" >&2
    status=1
  fi
  dpkg-deb -x "$deb" "$work/root"
done

root=$work/root
# libcurl, libpulse and libsecret, and the forty-odd libraries they need, are opened on first use,
# not at start; the package still depends on them.
for p in klv-translator klv-translate klv-openai; do
  if objdump -p "$root/usr/bin/$p" | grep -Eq 'NEEDED.*(libcurl|libpulse|libsecret)'; then
    echo "/usr/bin/$p loads libcurl, libpulse or libsecret at start" >&2
    status=1
  fi
done
depends=$(dpkg-deb -f "${program[0]}" Depends)
echo "klv-translator depends on: $depends"
for lib in libcurl4 libpulse0 libsecret-1-0; do
  grep -Eq "(^|, )$lib( |,|\$)" <<<"$depends" || { echo "klv-translator does not depend on $lib" >&2; status=1; }
done
for f in usr/bin/klv-translator usr/bin/klv-translate usr/bin/klv-openai \
  usr/share/applications/klv-translator.desktop usr/share/icons/hicolor/scalable/apps/klv-translator.svg \
  usr/share/metainfo/klv-translator.metainfo.xml usr/share/man/man1/klv-translator.1.gz \
  usr/share/man/man1/klv-translate.1.gz usr/share/man/man1/klv-openai.1.gz \
  usr/share/doc/klv-translator/copyright usr/include/klv/base/klvBase_Classes.h; do
  [[ -e $root/$f ]] || { echo "missing from the packages: /$f" >&2; status=1; }
done
# The CMake package, under /usr/lib or its multiarch folder (as the build's prefix chose).
[[ -n $(find "$root/usr/lib" -path '*/cmake/klv/klvConfig.cmake') ]] ||
  { echo "missing from the packages: the CMake package klv" >&2; status=1; }

# The programs run from the unpacked root, on the system's shared libraries alone.
help=$("$root/usr/bin/klv-translate" --help)
grep -q '^usage: klv-translate ' <<<"$help" || { echo "klv-translate --help printed: $help" >&2; status=1; }
help=$("$root/usr/bin/klv-openai" --version)
echo "klv-openai --version: $help"
exit "$status"
