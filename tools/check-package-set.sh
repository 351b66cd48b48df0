#!/bin/sh
# Proves that the packages `make demo` and `make test` install can be
# installed together on a new Debian 12 machine: in a fresh root made by
# mmdebstrap from this machine's apt sources, the project's own install steps
# (make deps, make test-deps with the arm64 cross step, the kernel test's
# install) run one after the other in apt's simulation mode
# (CWMP_APT_SIMULATE, tools/apt-install.sh), each resolved together with what
# the steps before it would have installed. A step that cannot be resolved
# fails the check with apt's words, which name the conflicting package.
#
#   check-package-set.sh SOURCE_DIR WORK_DIR
#
# Nothing is installed on this machine; WORK_DIR/root is removed at the end.
set -eu

src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
root=$work/root
say() { echo "check-package-set: $*"; }
die() { echo "check-package-set: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || { say "needs root (chroot); skipped"; exit 77; }
command -v mmdebstrap >/dev/null || die "mmdebstrap is not installed (make test-deps installs it)"

rm -rf "$root"
trap 'rm -rf "$root"' EXIT
trap 'exit 1' INT TERM

# The apt variant (essential packages and apt) with make, keeping the package
# lists; no mirror named, so the root uses this machine's sources, as a new
# machine of its kind does.
say "making a Debian 12 root"
mmdebstrap --variant=apt --include=make --quiet --skip=cleanup/apt/lists bookworm "$root" \
    > "$work/mmdebstrap.log" 2>&1 || { tail -40 "$work/mmdebstrap.log"; die "mmdebstrap failed"; }
cp /etc/resolv.conf "$root/etc/resolv.conf"

mkdir -p "$root/src/tools" "$root/src/tests/kernel"
cp "$src/Makefile" "$root/src/"
cp "$src"/tools/*.sh "$root/src/tools/"
cp "$src/tests/kernel/boot-test.sh" "$root/src/tests/kernel/"

# The order a new user follows: the README's demo, then its tests.
step() { # NAME COMMAND
    say "step: $1"
    if ! chroot "$root" env CWMP_APT_SIMULATE=/tmp/apt-simulated sh -c "cd /src && $2" \
        > "$work/step.log" 2>&1; then
        cat "$work/step.log"
        named=$(sed -n 's/^conflict: //p' "$work/step.log" | paste -sd ';' | sed 's/;/; /g')
        die "the packages of '$1' cannot be installed after the steps before it${named:+: $named}"
    fi
}
step "make deps" "make -s deps"
step "make test-deps" "make -s test-deps"
step "kernel boot test" "sh tests/kernel/boot-test.sh --install-only /src"
n=$(sort -u "$root/tmp/apt-simulated" | wc -l)
say "every step resolves: $n packages on top of the base system, arm64 ones included"
sort -u "$root/tmp/apt-simulated" | grep -q ':arm64$' || die "no arm64 package in the set"
