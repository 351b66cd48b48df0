#!/bin/sh
# Makes a configuration directory for cwmpd from the sample model:
#   tools/make-confdir.sh <dest-dir> <path-of-libdevsim.so>
# Copies examples/param.xml into <dest-dir> and points its library entry at
# the given device library. The agent keeps that path in a 50-byte field
# (at most 49 characters); a longer path is replaced by a symlink
# <dest-dir>/libdevsim.so, and when even that is too long the script fails.
# agent.conf, stun.conf and attri.conf are created by cwmpd on first start.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 <dest-dir> <path-of-libdevsim.so>" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
lib=$2
limit=49

if [ ! -f "$lib" ]; then
    echo "$0: device library $lib not found" >&2
    exit 1
fi
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
lib=$(cd "$(dirname "$lib")" && pwd)/$(basename "$lib")

if [ ${#lib} -gt $limit ]; then
    ln -sf "$lib" "$dest/libdevsim.so"
    lib=$dest/libdevsim.so
    if [ ${#lib} -gt $limit ]; then
        echo "$0: library path $lib is longer than $limit characters; use a shorter <dest-dir>" >&2
        exit 1
    fi
fi
case $lib in
    *'"'* | *'&'* | *'<'* | *'|'*)
        echo "$0: library path $lib holds a character that cannot go into param.xml" >&2
        exit 1 ;;
esac

sed "s|<lib name=\"[^\"]*\"/>|<lib name=\"$lib\"/>|" "$here/examples/param.xml" > "$dest/param.xml.tmp"
grep -q "<lib name=\"$lib\"/>" "$dest/param.xml.tmp" || {
    echo "$0: no library entry rewritten in $dest/param.xml" >&2
    rm -f "$dest/param.xml.tmp"
    exit 1
}
mv "$dest/param.xml.tmp" "$dest/param.xml"
echo "$dest"
