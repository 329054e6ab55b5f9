#!/usr/bin/env bash
# The JSON figures as ratios to RapidJSON, steadier than one run of klv_bench_json on a shared
# machine: the read-all, GetItem and build + write cases run ROUNDS times (8 unless given), each
# time in a random order, and each ratio is taken from the fastest CPU time of each side. A ratio
# above 1 means klv is faster. RapidJSON's default conversion is compared where it is exact on the
# document, its full-precision one where it is not (klv_bench_json says which on its first lines).
# "ceiling" is the GetItem ratio klv would reach if building the items cost nothing: the read-all
# road plus the GetItem walk over built items (a counted handle per item and its accessors).
#
#   bash bench/json_ratios.sh [build-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-8}
bench=$build/bench/klv_bench_json
[[ -x $bench ]] || { echo "json_ratios: $bench is not built (configure with -DKLV_BUILD_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Which documents RapidJSON's default conversion reads exactly.
"$bench" --benchmark_filter=ReadAll/klv/chat_completion --benchmark_min_time=0.01 2>&1 | sed -n 's/^doc[0-9]*: \([a-z_]*\),.*default conversion is \(exact\|inexact\) here.*/\1 \2/p' >"$work/exact"
for ((i = 1; i <= rounds; i++)); do
  echo "json_ratios: round $i of $rounds" >&2
  "$bench" --benchmark_filter='ReadAll/(klv|klv_getitem|rapidjson|rapidjson_precise)/|GetItemBuilt/klv/|WriteRecords/(klv|rapidjson)$' \
    --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true --benchmark_format=json >"$work/run$i.json" 2>/dev/null
done

/usr/bin/python3 - "$work" "$rounds" <<'EOF'
import collections, json, sys
work, rounds = sys.argv[1], int(sys.argv[2])
fastest = collections.defaultdict(lambda: float("inf"))
for i in range(1, rounds + 1):
    with open(f"{work}/run{i}.json") as f:
        for case in json.load(f)["benchmarks"]:
            fastest[case["name"]] = min(fastest[case["name"]], case["cpu_time"])
exact = dict(line.split() for line in open(f"{work}/exact"))
print(f"{'document':16} {'compared with':18} {'read all':>9} {'GetItem':>9} {'ceiling':>9}")
for document, kind in exact.items():
    peer = "rapidjson" if kind == "exact" else "rapidjson_precise"
    other = fastest[f"ReadAll/{peer}/{document}"]
    print(f"{document:16} {peer:18} {other / fastest[f'ReadAll/klv/{document}']:9.2f}"
          f" {other / fastest[f'ReadAll/klv_getitem/{document}']:9.2f}"
          f" {other / (fastest[f'ReadAll/klv/{document}'] + fastest[f'GetItemBuilt/klv/{document}']):9.2f}")
print(f"build + write: klv takes {fastest['WriteRecords/klv'] / fastest['WriteRecords/rapidjson']:.2f}x RapidJSON's time")
EOF
