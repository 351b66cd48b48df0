#!/bin/sh
# Lines of C and C++ code per source folder of one or more trees (e.g. one
# before a change and one after), side by side:
#   bench/loc.sh [TREE ...]        (default: the tree this script is in)
# A TREE is a source tree or a build directory (its CMakeCache.txt names the
# source). Counted: *.c *.cc *.cpp *.h *.hpp *.h.in under each folder below,
# no file whose name contains "test" (tests/, bench/, tools/ are not listed).
# "code" is a line that is neither blank nor only comment (// lines and
# /* */ blocks; a comment marker inside a string literal is taken as one),
# "all" every line. Nothing is built.
set -u
FOLDERS="agent session rpc transfer control connreq events transport soap datamodel runtime torvo devsim include"
[ $# -gt 0 ] || set -- "$(dirname "$0")/.."

# The source tree of a source or build directory.
source_of() {
    if [ -f "$1/CMakeCache.txt" ]; then
        sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt"
    else
        echo "$1"
    fi
}

# "code all" of the files of one folder.
count() {
    [ -d "$1" ] || { echo "- -"; return; }
    find "$1" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \
        -o -name '*.h.in' \) ! -name '*test*' -exec cat {} + </dev/null | awk '
        # One character at a time: st is 0 (code), 1 (block comment), 2 ("..."), 3 ('"'"'...'"'"').
        { all++; code = 0; n_ = length($0)
          for (i = 1; i <= n_; i++) {
              c = substr($0, i, 1); d = substr($0, i, 2)
              if (st == 1) { if (d == "*/") { st = 0; i++ } continue }
              if (st >= 2) { code = 1; if (c == "\\") i++; else if (c == q) st = 0; continue }
              if (d == "//") break
              if (d == "/*") { st = 1; i++; continue }
              if (c == "\"") { st = 2; q = c } else if (c == "'"'"'") { st = 3; q = c }
              if (c !~ /[ \t\r]/) code = 1
          }
          if (st >= 2) st = 0
          n += code }
        END { printf "%d %d\n", n, all }'
}

printf '%-10s' folder
for t in "$@"; do printf ' %24s' "$(basename "$(realpath "$(source_of "$t")")" | cut -c1-24)"; done
printf '\n%-10s' ""
for t in "$@"; do printf ' %12s %11s' code all; done
echo
for f in $FOLDERS total; do
    printf '%-10s' "$f"
    for t in "$@"; do
        src=$(source_of "$t")
        if [ "$f" = total ]; then
            r=$(for g in $FOLDERS; do count "$src/$g"; done | awk '$1 != "-" { c += $1; a += $2 } END { print c, a }')
        else
            r=$(count "$src/$f")
        fi
        printf ' %12s %11s' "${r% *}" "${r#* }"
    done
    echo
done
for t in "$@"; do echo "($(source_of "$t"))"; done
