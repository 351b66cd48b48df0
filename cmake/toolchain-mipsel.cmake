# Cross build for little-endian MIPS gateways (32-bit) with Debian's cross compiler
# (gcc-mipsel-linux-gnu, g++-mipsel-linux-gnu) and the mipsel libraries of
# the build machine's multiarch set (libmxml-dev:mipsel):
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
# The tests are off when cross-compiling (BUILD_TESTING).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CWMP_CROSS_TRIPLET mipsel-linux-gnu)

set(CMAKE_C_COMPILER ${CWMP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CWMP_CROSS_TRIPLET}-g++)

# Debian's multiarch layout: the compiler reports its triplet, so CMake looks
# for the target's libraries in /usr/lib/<triplet>; programs (python3 and the
# like) come from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${CWMP_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config answers for the target (mxml.pc of libmxml-dev:mipsel).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CWMP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
