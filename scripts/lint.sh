#!/usr/bin/env bash
# Checks and applies klv's C++ style: the layout of .clang-format (clang-format) and the rules of
# .clang-tidy (clang-tidy: camelCase locals and parameters, a bound on cognitive complexity).
#   lint.sh [--check]  the changed files: uncommitted changes (new files too) and the commits not on
#                      the upstream branch (or not on KLV_LINT_BASE when it names a revision); when
#                      there are none, the files of the last commit
#   lint.sh --all      every file of the tree
#   lint.sh --fix      renames the locals and parameters and lays out every file of the tree; build
#                      and run the tests afterwards, then commit the result as one change
# clang-tidy reads the compile commands of the build in KLV_LINT_BUILD (default: build), which is
# configured when it has none; Debian's Python (/usr/bin/python3, with python3-yaml) reads the
# fixes. Third-party data (tests/json/json-test-suite) is never touched.
# Exit status 0 only when every file checked meets both.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:---check}
case $mode in
  --check | --all | --fix) ;;
  *) echo "usage: $0 [--check | --all | --fix]" >&2; exit 2 ;;
esac
build=${KLV_LINT_BUILD:-build}
jobs=${KLV_JOBS:-2}
folders=(app auth base bench cli fuzz http json net openai platform speech tests translator)
# The build's warning flags are GCC's; clang-tidy's compiler does not know them all.
tidy_args=(-p "$build" --quiet --extra-arg=-Wno-unknown-warning-option)

for tool in clang-format clang-tidy run-clang-tidy; do
  command -v "$tool" >/dev/null || { echo "lint: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Our C++ files among the paths given on standard input (one a line), those that exist.
ours() {
  local pattern="^($(IFS='|'; echo "${folders[*]}"))/.*\.(cpp|h)$"
  grep -E "$pattern" | grep -v '^tests/json/json-test-suite/' | sort -u | while read -r f; do
    [[ -f $f ]] && echo "$f"
  done || true
}

# The translation units of the build that are ours, for run-clang-tidy (not the generated ones).
tree_regex() { echo "^$root/($(IFS='|'; echo "${folders[*]}"))/"; }

all_files() { git ls-files -- "${folders[@]}" | ours; }

changed_files() {
  local base=${KLV_LINT_BASE:-}
  if [[ -z $base ]] && git rev-parse --verify -q '@{upstream}' >/dev/null 2>&1; then base='@{upstream}'; fi
  local files
  files=$({
    git diff --name-only HEAD
    git ls-files --others --exclude-standard
    if [[ -n $base ]]; then git diff --name-only "$(git merge-base "$base" HEAD)" HEAD; fi
  } | ours)
  if [[ -z $files ]]; then files=$(git diff-tree --no-commit-id --name-only -r --root HEAD | ours); fi
  [[ -z $files ]] || echo "$files"
}

ensure_compile_commands() {
  if [[ ! -f $build/compile_commands.json ]]; then
    echo "lint: configuring $build for its compile commands"
    cmake -S . -B "$build" -G Ninja -DKLV_BUILD_BENCH=ON >/dev/null
  fi
}

# The files of a list that are translation units of the build, and those that are not (headers,
# and sources of targets not configured, such as the fuzzers): clang-tidy takes the flags of a
# neighbouring source for the latter.
in_database() {
  /usr/bin/python3 -c '
import json, os, sys
known = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(open(sys.argv[1]))}
for line in sys.stdin:
    f = line.strip()
    if f and os.path.realpath(os.path.join(sys.argv[2], f)) in known:
        print(f)
' "$build/compile_commands.json" "$root"
}

check_format() {
  echo "== clang-format: $# files =="
  if ! clang-format --dry-run -Werror "$@"; then
    echo "lint: the layout differs from .clang-format (scripts/lint.sh --fix, or clang-format -i FILE)" >&2
    return 1
  fi
}

check_tidy() {
  echo "== clang-tidy: $# files =="
  if ! printf '%s\n' "$@" | xargs -r -n1 -P"$jobs" clang-tidy "${tidy_args[@]}"; then
    echo "lint: clang-tidy found names or functions against .clang-tidy (see above)" >&2
    return 1
  fi
}

start=$(date +%s)
status=0
case $mode in
  --check)
    mapfile -t files < <(changed_files)
    if ((${#files[@]} == 0)); then echo "lint: no C++ file changed"; exit 0; fi
    ensure_compile_commands
    check_format "${files[@]}" || status=1
    # Each changed header is checked as a file of its own, and reported when a changed source
    # includes it; the headers that did not change are left to --all.
    headers=$(printf '%s\n' "${files[@]}" | { grep '\.h$' || true; } | sed 's/[.+]/\\&/g' | paste -sd'|' -)
    tidy_args+=(--header-filter="^$root/(${headers:-^$})\$")
    # Sources of targets this build does not configure (the benchmarks, the fuzzers) have no
    # compile command here: their layout is checked, their names by --all in a build that has them.
    mapfile -t tidied < <(printf '%s\n' "${files[@]}" | { grep '\.h$' || true; }
      printf '%s\n' "${files[@]}" | { grep '\.cpp$' || true; } | in_database)
    skipped=$((${#files[@]} - ${#tidied[@]}))
    ((skipped == 0)) || echo "lint: $skipped source(s) outside this build's targets: layout checked only"
    if ((${#tidied[@]})); then check_tidy "${tidied[@]}" || status=1; fi
    ;;
  --all)
    mapfile -t files < <(all_files)
    ensure_compile_commands
    check_format "${files[@]}" || status=1
    mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | in_database)
    mapfile -t others < <(comm -23 <(printf '%s\n' "${files[@]}" | grep '\.cpp$') <(printf '%s\n' "${units[@]}"))
    echo "== clang-tidy: ${#units[@]} translation units and the headers they include =="
    if ! run-clang-tidy -j"$jobs" -p "$build" -quiet -extra-arg=-Wno-unknown-warning-option "$(tree_regex)"; then
      echo "lint: clang-tidy found names or functions against .clang-tidy (see above)" >&2
      status=1
    fi
    if ((${#others[@]})); then check_tidy "${others[@]}" || status=1; fi
    ;;
  --fix)
    mapfile -t files < <(all_files)
    ensure_compile_commands
    mapfile -t units < <(printf '%s\n' "${files[@]}" | grep '\.cpp$' | in_database)
    mapfile -t others < <(comm -23 <(printf '%s\n' "${files[@]}" | grep '\.cpp$') <(printf '%s\n' "${units[@]}"))
    echo "== renaming locals and parameters in ${#units[@]} translation units and their headers =="
    # Every unit's renames are collected first and applied once (clang-apply-replacements), so a
    # header's parameter that several units see is renamed once, with its definition. What the
    # renames cannot settle (a name that would clash, a function too complex) stays in the log.
    log=$build/lint-fix.log
    fixes=$(mktemp -d)
    run-clang-tidy -j"$jobs" -p "$build" -quiet -extra-arg=-Wno-unknown-warning-option \
      -export-fixes "$fixes/all.yaml" "$(tree_regex)" >"$log" 2>&1 || true
    for f in "${others[@]}"; do
      clang-tidy "${tidy_args[@]}" --export-fixes="$fixes/$(basename "$f").yaml" "$f" >>"$log" 2>&1 || true
    done
    # What clang-tidy 14 gets wrong is left out or mended here:
    #  - it also "renames" the capture default of a lambda that uses the name ([&] would become
    #    [name], a copy): only replacements of a whole identifier are applied;
    #  - it does not see that the new name is already used where the old one lives (a parameter
    #    Value beside a local value): then the parameter or local gets the prefix a (aValue), and
    #    when that is taken too it keeps its name (lint.sh --all then names it).
    /usr/bin/python3 - "$fixes" <<'PYEOF'
import glob, re, sys, yaml
word = re.compile(rb"[A-Za-z_][A-Za-z0-9_]*")
texts = {}
def text(path):
    if path not in texts:
        texts[path] = open(path, "rb").read()
    return texts[path]
def free(name, spans):
    """Whether name occurs nowhere in the spans but at the renamed places."""
    for path, (lo, hi, places) in spans.items():
        for m in re.finditer(rb"\b" + re.escape(name) + rb"\b", text(path)[lo:hi]):
            if lo + m.start() not in places:
                return False
    return True
def numbers(node):
    """The offsets and lengths back as numbers."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key in ("Offset", "Length", "FileOffset") and isinstance(value, str):
                node[key] = int(value)
            else:
                numbers(value)
    elif isinstance(node, list):
        for item in node:
            numbers(item)
left_out = prefixed = 0
for path in glob.glob(sys.argv[1] + "/*.yaml"):
    # Every scalar as text (YAML 1.1 would read a name such as "on" or "no" as a truth value).
    doc = yaml.load(open(path), Loader=yaml.BaseLoader) or {}
    numbers(doc)
    for diag in doc.get("Diagnostics") or []:
        message = diag.get("DiagnosticMessage", {})
        replacements = message.get("Replacements") or []
        kept = []
        for r in replacements:
            old = text(r["FilePath"])[r["Offset"]:r["Offset"] + r["Length"]]
            # run-clang-tidy merges the units' fixes through YAML 1.1, which turns a new name
            # such as on, off, yes or no into true or false: the name is made again from the old.
            if r["ReplacementText"] in ("true", "false") and old not in (b"true", b"false"):
                r["ReplacementText"] = old[:1].decode().lower() + old[1:].decode()
            if word.fullmatch(old) and word.fullmatch(r["ReplacementText"].encode()):
                kept.append(r)
            else:
                left_out += 1
                print(f"lint: not applied: {r['FilePath']}:{r['Offset']} {old!r} -> {r['ReplacementText']!r}")
        spans = {}
        for r in kept:
            lo, hi, places = spans.get(r["FilePath"], (r["Offset"], r["Offset"], set()))
            places.add(r["Offset"])
            spans[r["FilePath"]] = (min(lo, r["Offset"]), max(hi, r["Offset"] + r["Length"]), places)
        if kept and not free(kept[0]["ReplacementText"].encode(), spans):
            first = kept[0]
            old = text(first["FilePath"])[first["Offset"]:first["Offset"] + first["Length"]].decode()
            other = "a" + old[0].upper() + old[1:]
            if free(other.encode(), spans):
                prefixed += 1
                for r in kept:
                    r["ReplacementText"] = other
            else:
                left_out += len(kept)
                print(f"lint: not renamed, the new name is taken: {first['FilePath']}:{first['Offset']} {old}")
                kept = []
        message["Replacements"] = kept
    yaml.safe_dump(doc, open(path, "w"))
print(f"lint: {left_out} replacements left out, {prefixed} names prefixed with a")
PYEOF
    clang-apply-replacements "$fixes"
    rm -rf "$fixes"
    sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E 'cognitive complexity of' | sort -u || true
    echo "== laying out ${#files[@]} files =="
    clang-format -i "${files[@]}"
    echo "lint: done in $(($(date +%s) - start)) s; now build with -Werror, run the tests and lint.sh --all"
    exit 0
    ;;
esac
echo "lint: $mode took $(($(date +%s) - start)) s"
exit "$status"
