# Cross build for 64-bit ARM gateways with Debian's cross compiler
# (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu) and the arm64 libraries of
# the build machine's multiarch set (libmxml-dev:arm64, libssl-dev:arm64):
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# The tests are off when cross-compiling (BUILD_TESTING).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CWMP_CROSS_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${CWMP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CWMP_CROSS_TRIPLET}-g++)

# Debian's multiarch layout: the compiler reports its triplet, so CMake looks
# for the target's libraries in /usr/lib/<triplet>; programs (python3 and the
# like) come from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${CWMP_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config answers for the target (mxml.pc of libmxml-dev:arm64).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CWMP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
