#!/bin/sh
# File-scope mutable variables of the agent, from its object files:
#   bench/file_scope_vars.sh [--extern] BUILD-DIR
# The objects are every *.o under BUILD-DIR/**/CMakeFiles/*.dir/ whose source
# (the object's path with .../CMakeFiles/T.dir/ taken out, "__" read as "..")
# lies in agent session rpc transfer control connreq events transport soap
# datamodel or runtime, one object per source (however many targets compile
# it), none of a target under tests/ bench/ tools/ devsim/ torvo/, none whose
# name contains "test". Of `nm -C --defined-only` it keeps the symbols of
# type b B d D (.bss and .data: writable) except those in .data.rel.ro (const
# tables of pointers, written once by the loader; nm calls them d or D too),
# and drops function-local statics (a ")::" outside "(anonymous
# namespace)::"), guard variables, vtables, VTTs, typeinfo and compiler
# symbols (a "__" or a leading "."). Not seen: variables in .rodata (const),
# weak and unique symbols (V, u: template and inline statics), and anything
# the optimiser removed. A const object built at run time (e.g. a const
# std::string) is in .bss and is counted.
# Prints "folder/file.cpp: name" per variable and the total; --extern adds
# how many have external linkage (B, D) and how many are file-local (b, d).
set -u
EXTERN=0
[ "${1:-}" = "--extern" ] && { EXTERN=1; shift; }
if [ $# -ne 1 ] || [ ! -d "$1" ]; then echo "usage: $0 [--extern] BUILD-DIR" >&2; exit 2; fi
BUILD=$(cd "$1" && pwd)
FOLDERS='agent|session|rpc|transfer|control|connreq|events|transport|soap|datamodel|runtime'
LIST=$(mktemp /tmp/file-scope-vars.XXXXXX)
trap 'rm -f "$LIST"' EXIT

# "source-path object-path" for every object of the agent, first one per source.
find "$BUILD" -path '*/CMakeFiles/*.dir/*' -name '*.o' | sort | while read -r obj; do
    rel=${obj#"$BUILD"/}
    target_dir=${rel%%CMakeFiles/*}        # "" or "tools/", "session/", ...
    src=$(printf '%s\n' "$target_dir${rel#*CMakeFiles/*.dir/}" | sed -e 's/\.o$//' \
        -e 's#\(^\|/\)__/#\1../#g' -e ':a' -e 's#[^/.][^/]*/\.\./##' -e 'ta')
    case $target_dir in tests/* | bench/* | tools/* | devsim/* | torvo/*) continue ;; esac
    case ${src##*/} in *test*) continue ;; esac
    printf '%s\n' "$src" | grep -Eq "^($FOLDERS)/" && printf '%s %s\n' "$src" "$obj"
done | sort -u -k1,1 >"$LIST"
[ -s "$LIST" ] || { echo "no object files of the agent under $BUILD" >&2; exit 1; }

while read -r src obj; do
    nm -C --defined-only -f sysv "$obj" | awk -F'|' -v src="$src" '
        function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
        NF >= 7 {
            name = trim($1); type = trim($3); section = trim($7)
            if (type !~ /^[bBdD]$/ || section ~ /^\.data\.rel\.ro/) next
            plain = name; gsub(/\(anonymous namespace\)::/, "", plain)
            if (plain ~ /\)::/ || name ~ /^(guard variable|vtable|VTT|construction vtable|typeinfo)/ \
                || name ~ /__/ || name ~ /^\./) next
            print type, src ": " name }'
done <"$LIST" | sort -k2 | {
    global=0 local=0
    while read -r type rest; do
        echo "$rest"
        case $type in [BD]) global=$((global + 1)) ;; *) local=$((local + 1)) ;; esac
    done
    echo "total: $((global + local)) variables in $(wc -l <"$LIST") object files"
    [ $EXTERN -eq 1 ] && echo "external (B, D): $global; file-local (b, d): $local"
    true
}
