#!/bin/sh
# Cross-builds the gateway binaries for aarch64 with cmake/toolchain-aarch64.cmake
# and OpenSSL (CWMP_TLS=openssl, from the arm64 libssl-dev) and checks what
# comes out: cwmpd, cwmpctl and libtorvo must be aarch64 ELF files, cwmpd must
# need the arm64 libssl and libcrypto, and it must start (loading them) and
# print its version under qemu-aarch64.
#   cross_build.sh SOURCE-DIR BUILD-DIR
# Exit 77 (skipped) when the cross compiler is not installed.
src="$1"
out="$2"
triplet=aarch64-linux-gnu
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! command -v $triplet-g++ >/dev/null || ! command -v $triplet-gcc >/dev/null; then
    echo "SKIP: $triplet-gcc/g++ not installed (gcc-aarch64-linux-gnu g++-aarch64-linux-gnu;" \
         "they conflict with the gcc-multilib metapackage: make test-deps installs them)"
    exit 77
fi
[ -f /usr/lib/$triplet/pkgconfig/mxml.pc ] ||
    fail "the arm64 Mini-XML is missing (libmxml-dev:arm64, after dpkg --add-architecture arm64)"
[ -f /usr/lib/$triplet/pkgconfig/openssl.pc ] ||
    fail "the arm64 OpenSSL is missing (libssl-dev:arm64, after dpkg --add-architecture arm64)"

launcher=""
if command -v ccache >/dev/null; then
    launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-aarch64.cmake" \
    -DBUILD_TESTING=OFF -DCWMP_TLS=openssl $launcher \
    > "$out.configure.log" 2>&1 || { cat "$out.configure.log"; fail "cmake configure"; }
cmake --build "$out" -j "$jobs" --target cwmpd cwmpctl torvo > "$out.build.log" 2>&1 ||
    { tail -n 60 "$out.build.log"; fail "cross build"; }

for f in cwmpd tools/cwmpctl torvo/libtorvo.so.1; do
    [ -f "$out/$f" ] || fail "$f not built"
    desc=$(file -b "$out/$f")
    echo "$f: $desc"
    case "$desc" in
        ELF\ 64-bit\ LSB*ARM\ aarch64*) ;;
        *) fail "$f is not a 64-bit ARM aarch64 ELF file" ;;
    esac
done

# OpenSSL is linked (the arm64 one: the build machine's would not link).
needed=$(readelf -d "$out/cwmpd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "cwmpd needs: $needed"
for lib in libssl.so.3 libcrypto.so.3; do
    case " $needed " in
        *" $lib "*) ;;
        *) fail "cwmpd does not need $lib: OpenSSL is not linked" ;;
    esac
done

qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static)
if [ -z "$qemu" ]; then
    echo "note: qemu-aarch64 not installed (qemu-user): cwmpd -V not run"
    exit 0
fi
# The target's loader and libc come from the cross sysroot; libmxml and the
# other arm64 multiarch libraries from /usr/lib/aarch64-linux-gnu; libtorvo
# from the build tree (cwmpd's RUNPATH).
version=$(grep -m1 '^project(' "$src/CMakeLists.txt" | sed -n 's/.*VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
got=$("$qemu" -L /usr/$triplet -E LD_LIBRARY_PATH=/usr/lib/$triplet "$out/cwmpd" -V 2>&1) ||
    fail "cwmpd -V under $qemu failed: $got"
echo "cwmpd -V: $got"
case "$got" in "cwmpd $version (TLS: OpenSSL "*")") ;; *) fail "cwmpd -V printed '$got', expected 'cwmpd $version (TLS: OpenSSL ...)'" ;; esac
echo "PASS"
