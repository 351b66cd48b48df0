#!/bin/sh
# zorbctl's command line without the device: usage, refused words (rejected
# before the device is opened) and the error for a missing module.
#   zorbctl-cli.sh ZORBCTL WORK_DIR
set -u
zorbctl=$1
work=$2
mkdir -p "$work"
missing=$work/no-such-zorb0
rm -f "$missing"
fails=0 passes=0

expect() { # RC TEXT ARGS...
    want_rc=$1 want_text=$2
    shift 2
    out=$("$zorbctl" "$@" 2>&1)
    rc=$?
    case "$out" in *"$want_text"*) found=1 ;; *) found=0 ;; esac
    if [ "$rc" = "$want_rc" ] && [ $found = 1 ]; then
        passes=$((passes + 1))
    else
        fails=$((fails + 1))
        echo "FAIL: zorbctl $*: exit $rc (want $want_rc), output: $out (want '$want_text')"
    fi
}

expect 2 "usage: zorbctl"
expect 0 "usage: zorbctl" --help
expect 2 "usage: zorbctl" peek 0
expect 2 "usage: zorbctl" read
expect 2 "usage: zorbctl" write 4
expect 2 "usage: zorbctl" base 1 2
expect 2 "not a multiple of 4" -d "$missing" read 6
expect 2 "invalid offset '12abc'" -d "$missing" read 12abc
expect 2 "invalid offset '-4'" -d "$missing" read -4
expect 2 "larger than 0xffffffff" -d "$missing" read 0x100000000
expect 2 "larger than 0xffff" -d "$missing" write 0x10000 1
expect 2 "invalid value 'x'" -d "$missing" write 4 x
expect 2 "larger than 0xffffffff" -d "$missing" write 4 0x100000000
expect 2 "not a multiple of 4" -d "$missing" base 0x1002
expect 2 "invalid address ''" -d "$missing" base ""
# Well-formed requests reach the device and report that it is missing.
expect 1 "zorbdev module not loaded" -d "$missing" read 0xfffc
expect 1 "zorbdev module not loaded" -d "$missing" write 0xfffc 0xffffffff
expect 1 "zorbdev module not loaded" -d "$missing" base wireless
expect 1 "zorbdev module not loaded" -d "$missing" base
# A node of a character device with no driver behind it.
if [ "$(id -u)" = 0 ] && mknod "$missing" c 4095 0 2>/dev/null; then
    expect 1 "zorbdev module not loaded" -d "$missing" base system
    rm -f "$missing"
fi

echo "zorbctl-cli: $passes passed, $fails failed"
[ $fails = 0 ]
