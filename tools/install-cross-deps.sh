#!/bin/sh
# Installs what the cross-build test needs, for one foreign architecture:
#   install-cross-deps.sh ARCH PACKAGE...   (e.g. arm64 gcc-aarch64-linux-gnu libmxml-dev:arm64)
# Optional by design: enabling the architecture or installing may fail (no
# mirror for it, no root, a held package), and then the test skips. So this
# script only warns and ends with status 0, unless --required (`make test`,
# whose CI run must build for aarch64) makes a failure an error.
#   install-cross-deps.sh --required ARCH PACKAGE...   (failing is an error)
required=0
if [ "$1" = "--required" ]; then required=1; shift; fi
arch="$1"
shift
warn() {
    if [ $required -eq 1 ]; then echo "error: cross build for $arch not set up: $*" >&2; exit 1; fi
    echo "warning: cross build for $arch not set up: $*; its test will be skipped" >&2; exit 0
}
missing=""
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
[ "$(id -u)" -eq 0 ] || warn "missing packages:$missing (run as root or install them)"
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    dpkg --add-architecture "$arch" || warn "dpkg --add-architecture $arch failed"
fi
apt-get update -qq || warn "apt-get update failed"
# One transaction: the compiler is installed only together with the target's
# libraries, so a present compiler means a complete cross setup. Nothing is
# removed for it, and nothing recommended is added: Debian's cross compilers
# conflict with the gcc-multilib metapackage (which libc6-dev-i386 recommends;
# the kernel module's test uses gcc-12-multilib, which does not conflict).
if ! "$(dirname "$0")/apt-install.sh" --no-remove $missing; then
    # Name what stands in the way: the packages apt would remove to make room.
    remove=$(apt-get install -s -qq --no-install-recommends $missing 2>/dev/null |
        sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ' | sed 's/ *$//')
    if [ -n "$remove" ]; then
        warn "installing$missing would remove $remove, which conflicts with it; remove it first: apt-get remove $remove"
    fi
    warn "installing$missing failed"
fi
exit 0
