#!/bin/sh
# Stripped sizes of what a gateway ships (cwmpd, libtorvo, cwmpctl) in the
# default build and the size-optimised release build (`make release`).
#   bench/sizes.sh [default-build-dir [release-build-dir]]
# A build directory that does not exist is reported as such; nothing is built.
set -u
DEFAULT=${1:-build}
RELEASE=${2:-build-release}
STRIP=${STRIP:-strip}
TMP=$(mktemp -d /tmp/cwmpd-sizes.XXXXXX)
trap 'rm -rf "$TMP"' EXIT

# Prints the stripped size in bytes of one file, or "-" when it is missing.
stripped() {
    [ -f "$1" ] || { echo "-"; return; }
    cp "$1" "$TMP/f" && "$STRIP" --strip-all "$TMP/f" 2>/dev/null && wc -c <"$TMP/f" | tr -d ' ' || echo "?"
}

# libtorvo.so.1 is the file with the SONAME (libtorvo.so is its link).
path_of() {
    case $2 in
    libtorvo) echo "$1/torvo/libtorvo.so.1" ;;
    cwmpctl) echo "$1/tools/cwmpctl" ;;
    *) echo "$1/$2" ;;
    esac
}

kb() { [ "$1" = "-" ] || [ "$1" = "?" ] && echo "$1" || awk -v b="$1" 'BEGIN { printf "%.1f", b / 1024 }'; }

printf '%-10s %14s %14s %8s\n' "file" "default (KB)" "release (KB)" "change"
total_d=0 total_r=0
for f in cwmpd libtorvo cwmpctl; do
    d=$(stripped "$(path_of "$DEFAULT" $f)")
    r=$(stripped "$(path_of "$RELEASE" $f)")
    change="-"
    case "$d$r" in
    *-* | *'?'*) ;;
    *)
        change=$(awk -v d="$d" -v r="$r" 'BEGIN { printf "%+.0f%%", (r - d) * 100 / d }')
        total_d=$((total_d + d)) total_r=$((total_r + r)) ;;
    esac
    printf '%-10s %14s %14s %8s\n' "$f" "$(kb "$d")" "$(kb "$r")" "$change"
done
if [ "$total_d" -gt 0 ]; then
    printf '%-10s %14s %14s %8s\n' "total" "$(kb $total_d)" "$(kb $total_r)" \
        "$(awk -v d=$total_d -v r=$total_r 'BEGIN { printf "%+.0f%%", (r - d) * 100 / d }')"
fi
printf '(default: %s, release: %s; a "-" is a file not built)\n' "$DEFAULT" "$RELEASE"
