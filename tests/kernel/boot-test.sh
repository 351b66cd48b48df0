#!/bin/sh
# Boot test of zorbdev: builds the module against Debian's kernel headers,
# boots Debian's matching kernel under qemu (software emulation) with a small
# initramfs that loads the module and exercises it, and reads the verdict from
# the serial console.
#
#   boot-test.sh SOURCE_DIR WORK_DIR
#   boot-test.sh --install-only SOURCE_DIR   (only the packages it needs)
#
# WORK_DIR keeps the downloaded kernel image, so reruns skip the download.
set -eu

install_only=0
if [ "$1" = "--install-only" ]; then
    install_only=1
    shift
fi
src=$(cd "$1" && pwd)
say() { echo "boot-test: $*"; }
die() { echo "boot-test: FAIL: $*" >&2; exit 1; }

"$src/tools/install-deps.sh" linux-headers-amd64 qemu-system-x86 busybox-static \
    cpio gzip gcc gcc-12-multilib libc6-dev make kmod || die "cannot install the packages needed"
[ $install_only -eq 0 ] || exit 0
mkdir -p "$2"
work=$(cd "$2" && pwd)

# Kernel version from the headers package (never the running kernel).
kver=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 |
       sed -n 's/^linux-headers-\([^ ,]*\).*/\1/p')
kdir=/usr/src/linux-headers-$kver
[ -n "$kver" ] && [ -d "$kdir" ] || die "no kernel headers for '$kver'"
say "kernel $kver"

# Build one copy of the module under a given name, out of the source tree
# (kbuild writes its output next to the sources), with W=1; any warning fails.
build_module() { # NAME
    d=$work/build-$1
    rm -rf "$d"
    mkdir -p "$d"
    cp "$src/kernel/zorb.c" "$d/"
    printf 'obj-m := %s.o\n%s-y := zorb.o\n' "$1" "$1" > "$d/Kbuild"
    make -s -C "$kdir" M="$d" W=1 modules > "$d/build.log" 2>&1 ||
        { cat "$d/build.log"; die "building $1.ko failed"; }
    if grep -Ei 'warning|error' "$d/build.log"; then
        die "building $1.ko gave warnings"
    fi
    [ -f "$d/$1.ko" ] || die "$1.ko not built"
}
build_module zorbdev
# A second copy under another name, to load while the first holds its major.
build_module zorbtwin
say "modules built (W=1, no warnings)"

# Debian's kernel of the same version: only the vmlinuz of the image package.
cache=$work/cache
vmlinuz=$cache/vmlinuz-$kver
if [ ! -f "$vmlinuz" ]; then
    rm -rf "$cache/dl"
    mkdir -p "$cache/dl"
    chmod 777 "$cache/dl"
    (cd "$cache/dl" && { apt-get download -q "linux-image-$kver" ||
        { apt-get update -qq && apt-get download -q "linux-image-$kver"; }; }) ||
        die "cannot download linux-image-$kver"
    dpkg-deb --fsys-tarfile "$cache"/dl/linux-image-*.deb |
        tar -x -C "$cache/dl" "./boot/vmlinuz-$kver" || die "no vmlinuz in linux-image-$kver"
    mv "$cache/dl/boot/vmlinuz-$kver" "$vmlinuz"
    rm -rf "$cache/dl"
fi

# Static guest programs.
CFLAGS="-O2 -Wall -Wextra -Werror -static"
gcc $CFLAGS -o "$work/zorbtest" "$src/tests/kernel/zorbtest.c" || die "zorbtest build"
gcc $CFLAGS -o "$work/zorbctl" "$src/tools/zorbctl.c" || die "zorbctl build"
# A 32-bit build drives the compat ioctl entry. gcc-12-multilib rather than
# the gcc-multilib metapackage, which conflicts with Debian's cross compilers;
# the metapackage's only extra, the /usr/include/asm link, is made here in an
# include directory of the test's own (the x86 asm headers serve both sizes).
mkdir -p "$work/include32"
ln -sfn /usr/include/x86_64-linux-gnu/asm "$work/include32/asm"
gcc $CFLAGS -m32 -idirafter "$work/include32" -o "$work/zorbtest32" "$src/tests/kernel/zorbtest.c" ||
    die "zorbtest32 build"

# The initramfs.
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" \
         "$root/lib/modules/$kver/extra"
cp /bin/busybox "$root/bin/busybox"
cp "$work/zorbtest" "$work/zorbtest32" "$work/zorbctl" "$root/bin/"
cp "$src/tests/kernel/guest-init.sh" "$root/init"
chmod 755 "$root/init"
cp "$work/build-zorbdev/zorbdev.ko" "$root/lib/modules/$kver/extra/"
echo "extra/zorbdev.ko:" > "$root/lib/modules/$kver/modules.dep"
cp "$work/build-zorbtwin/zorbtwin.ko" "$root/zorbtwin.ko"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

# Boot. qemu exits 0 whatever happened inside, so the verdict is read from
# the serial log; oops=panic and panic=-1 turn a crash into a quick exit.
log=$work/serial.log
rm -f "$log"
say "booting"
rc=0
timeout 150 qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nographic -no-reboot \
    -monitor none -serial "file:$log" \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet oops=panic panic=-1 zorbdev.zorb_major=0" \
    < /dev/null || rc=$?
[ -f "$log" ] || die "qemu did not start (exit $rc)"

grep -E '^(ok|not ok|#|zorbtest|ZORB-BOOT|\$ )' "$log" | tr -d '\r' || true
[ "$rc" = 0 ] || say "qemu exit status $rc (124: timed out)"
if grep -Eq 'Kernel panic|Oops|BUG:|general protection' "$log"; then
    tr -d '\r' < "$log" | tail -60
    die "the guest kernel crashed"
fi
grep -q '^zorbtest: [0-9]* passed, 0 failed' "$log" || die "zorbtest did not pass"
grep -q '^zorbtest32: [0-9]* passed, 0 failed' "$log" || die "zorbtest32 did not pass"
grep -q '^ZORB-BOOT-RESULT: PASS' "$log" || die "no PASS result line in the serial log"
say "PASS"
