#!/bin/sh
# Builds the Debian packages (cwmpd, cwmpd-dev, zorbdev-dkms) from a copy of
# the checkout, so that the checkout itself gets no build products:
#   tools/build-deb.sh <out-dir>
# The copy goes to <out-dir>/src; dpkg-buildpackage leaves the .deb files,
# the .buildinfo and the .changes in <out-dir>. Runs lintian on the result
# and fails on any error it reports (warnings are printed only).
# cwmpd is built with OpenSSL; DEB_BUILD_PROFILES=pkg.cwmpd.mbedtls builds it
# with Mbed TLS instead (libmbedtls-dev).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <out-dir>" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
# Inside the checkout only a build* directory, which the copy below leaves out.
case $out/ in
    "$here"/build*/) ;;
    "$here"/*)
        echo "$0: <out-dir> inside the checkout must be a build* directory" >&2
        exit 2 ;;
esac

# The package version is the CMake project version: a release that changes
# one without the other is stopped here.
cmake_version=$(sed -n 's/^project(cwmpd VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
if [ "${deb_version%%-*}" != "$cmake_version" ]; then
    echo "$0: debian/changelog is at $deb_version but CMakeLists.txt at $cmake_version;" \
         "add a changelog entry (dch -v $cmake_version)" >&2
    exit 1
fi

rm -rf "$out/src"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$out/src"
# Everything but version control, build directories (build*, the
# Makefile's convention) and products of an in-tree kernel module build.
tar -C "$here" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
    --exclude=__pycache__ --exclude='*.o' --exclude='*.ko' --exclude='*.mod' \
    --exclude='*.mod.c' --exclude='*.cmd' --exclude=Module.symvers --exclude=modules.order \
    --exclude=./debian/.debhelper --exclude=./debian/tmp \
    -cf - . | tar -C "$out/src" -xf -

jobs=${JOBS:-$(nproc)}
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc -b)

changes=$(ls "$out"/cwmpd_*.changes)
echo "== lintian $changes"
# Errors fail the build; warnings and the rest are listed (and kept in
# lintian.txt).
status=0
lintian --fail-on error --tag-display-limit 0 "$changes" > "$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
if [ $status -ne 0 ]; then
    echo "$0: lintian failed (status $status)" >&2
    exit $status
fi
ls -l "$out"/*.deb
