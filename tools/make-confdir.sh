#!/bin/sh
# Makes a configuration directory for cwmpd from the sample model:
#   tools/make-confdir.sh <dest-dir> <path-of-libdevsim.so> [tr098|tr181]
# Copies the sample param.xml of the model (tr098, the default:
# examples/param.xml, InternetGatewayDevice; tr181: examples/param-tr181.xml,
# Device) into <dest-dir> as param.xml and points its library entry at the
# given device library, which serves both. The agent keeps that path in a 50-byte field
# (at most 49 characters); a longer path is replaced by a symlink
# <dest-dir>/libdevsim.so, and when even that is too long the script fails.
# agent.conf, stun.conf and attri.conf are created by cwmpd on first start.
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <dest-dir> <path-of-libdevsim.so> [tr098|tr181]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
lib=$2
limit=49
case ${3:-tr098} in
    tr098) model=$here/examples/param.xml ;;
    tr181) model=$here/examples/param-tr181.xml ;;
    *)
        echo "$0: unknown model '$3' (tr098 or tr181)" >&2
        exit 2 ;;
esac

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

sed "s|<lib name=\"[^\"]*\"/>|<lib name=\"$lib\"/>|" "$model" > "$dest/param.xml.tmp"
grep -q "<lib name=\"$lib\"/>" "$dest/param.xml.tmp" || {
    echo "$0: no library entry rewritten in $dest/param.xml" >&2
    rm -f "$dest/param.xml.tmp"
    exit 1
}
mv "$dest/param.xml.tmp" "$dest/param.xml"
echo "$dest"
