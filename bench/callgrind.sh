#!/usr/bin/env bash
# User-space instructions per controller exchange, counted by callgrind inside the client's
# domeCommand only: a figure that does not move with the machine's load.
# usage: bench/callgrind.sh [BUILD_DIR] [EXCHANGES]
set -euo pipefail
build=${1:-build}
exchanges=${2:-2000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" \
    --toggle-collect='talvora::CTalvora::domeCommand*' \
    "$build/bench/exchange_count" "$exchanges" >/dev/null 2>"$out/valgrind.log"
total=$(grep -E '^summary:' "$out/callgrind.out" | awk '{print $2}')
echo "instructions per exchange: $((total / exchanges)) (domeCommand, $exchanges exchanges)"
