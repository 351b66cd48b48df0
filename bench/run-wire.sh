#!/bin/sh
# Instruction counts (callgrind) of our parse + frame against Mini-XML's own
# load + save of the same documents, and their ratio.
#   bench/run-wire.sh [build-dir] [iterations]
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench-wire}
ITER=${2:-20}
command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install --no-install-recommends valgrind)" >&2; exit 1; }
[ -f "$BUILD/build.ninja" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target wire_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # mode, function pattern
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.$2" --toggle-collect="wire_bench_$1_$2" \
        "$BUILD/bench/wire_bench" "$1" "$ITER" >/dev/null 2>"$out/$1.$2.err"
    sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out/$1.$2"
}
ours_parse=$(count ours parse); ours_frame=$(count ours frame)
mxml_parse=$(count mxml parse); mxml_frame=$(count mxml frame)
"$BUILD/bench/wire_bench" ours "$ITER"
"$BUILD/bench/wire_bench" mxml "$ITER"
awk -v op="$ours_parse" -v of="$ours_frame" -v mp="$mxml_parse" -v mf="$mxml_frame" -v n="$ITER" 'BEGIN {
    printf "instructions per iteration (callgrind, %d iterations):\n", n
    printf "  parse  ours %10.0f   mxml load %10.0f   ratio %.3f\n", op/n, mp/n, op/mp
    printf "  frame  ours %10.0f   mxml save %10.0f   ratio %.3f\n", of/n, mf/n, of/mf
    printf "  total  ours %10.0f   mxml      %10.0f   ratio %.3f\n", (op+of)/n, (mp+mf)/n, (op+of)/(mp+mf)
}'
