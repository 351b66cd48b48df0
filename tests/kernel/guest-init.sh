#!/bin/busybox sh
# /init of the zorbdev test guest: loads the module the way the device does,
# runs zorbtest and zorbctl against it, unloads it, prints the kernel log and
# one result line for the host to read from the serial console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

result=PASS
fail() { echo "ZORB-BOOT: FAILED: $*"; result=FAIL; }

# Runs a command and checks its exit code and that its output contains a text.
expect() { # RC TEXT CMD...
    want_rc=$1 want_text=$2
    shift 2
    out=$("$@" 2>&1)
    rc=$?
    echo "\$ $* -> rc=$rc: $out"
    [ "$rc" = "$want_rc" ] || fail "'$*' exit $rc, expected $want_rc"
    case "$out" in *"$want_text"*) ;; *) fail "'$*' printed '$out', expected '$want_text'" ;; esac
}

echo 0 > /proc/sys/kernel/kptr_restrict || fail "cannot clear kptr_restrict"
echo "ZORB-BOOT: kernel $(uname -r), cmdline: $(cat /proc/cmdline)"
echo "ZORB-BOOT: char devices before load: $(awk '/^Block/{exit} /^ *[0-9]/{printf "%s ", $0}' /proc/devices)"

# The major comes from the kernel command line (zorbdev.zorb_major=0).
modprobe zorbdev || fail "modprobe zorbdev"
major=$(awk '$2 == "zorb0" { print $1 }' /proc/devices)
echo "ZORB-BOOT: zorb0 major: '$major'"
if [ -z "$major" ]; then
    fail "zorb0 not in /proc/devices"
else
    dmesg | grep -qx ".*\] zorb_major = $major" || fail "no 'zorb_major = $major' line"
    mknod /dev/zorb0 c "$major" 0
    chmod 666 /dev/zorb0

    /bin/zorbtest "$major" /lib/modules/$(uname -r)/extra/zorbdev.ko /zorbtwin.ko || fail "zorbtest"
    /bin/zorbtest32 --compat || fail "zorbtest32 (32-bit caller)"

    # The tool, as the device's scripts use it.
    knob=/proc/sys/kernel/dmesg_restrict
    addr=$(awk '$3 == "dmesg_restrict" { print $1 }' /proc/kallsyms)
    orig=$(cat $knob)
    expect 0 0xb0180000 zorbctl base
    expect 0 "" zorbctl base 0x$addr
    expect 0 "0x$addr" zorbctl base
    expect 0 "$(printf '0x%08x' "$orig")" zorbctl read 0
    expect 0 "" zorbctl write 0 5
    [ "$(cat $knob)" = 5 ] || fail "zorbctl write did not reach $knob"
    expect 0 "0x00000005" zorbctl -d /dev/zorb0 read 0
    expect 0 "" zorbctl write 0 "$orig"
    [ "$(cat $knob)" = "$orig" ] || fail "zorbctl write did not restore $knob"
    expect 2 "not a multiple of 4" zorbctl read 2
    expect 2 "larger than 0xffff" zorbctl write 0x10000 1
    expect 2 "usage:" zorbctl frobnicate
    expect 0 "" zorbctl base system
    expect 0 0xb0000000 zorbctl base
    expect 0 "" zorbctl base wireless
    expect 0 0xb0180000 zorbctl base
    expect 1 "permission denied" zorbtest --as-nobody /bin/zorbctl read 0

    rmmod zorbdev || fail "rmmod zorbdev"
    grep -q " zorb0$" /proc/devices && fail "zorb0 still registered after rmmod"
    expect 1 "module not loaded" zorbctl read 0
fi

echo "ZORB-BOOT: kernel log follows"
dmesg
# Out-of-tree and unsigned (4096, 8192) are expected; a kernel warning (512)
# or an oops (128) is a failure even when the guest lived on.
tainted=$(cat /proc/sys/kernel/tainted)
echo "ZORB-BOOT: tainted=$tainted"
[ $((tainted & 640)) = 0 ] || fail "kernel warned or oopsed (tainted=$tainted)"
echo "ZORB-BOOT-RESULT: $result"
sync
poweroff -f
