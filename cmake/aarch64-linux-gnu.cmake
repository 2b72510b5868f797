# Cross build for the board (64-bit ARM) with Debian's cross compiler and the
# :arm64 development packages installed beside the host's (multiarch: headers
# in /usr/include, libraries in /usr/lib/aarch64-linux-gnu, no separate sysroot).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Test programs run under qemu user emulation, so ctest needs no binfmt set-up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The plain pkg-config reads the host's .pc files; this one reads the arm64 ones.
find_program(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config REQUIRED)

# No -L here: the guest loader is found through the multiarch path the binaries
# name (/lib/ld-linux-aarch64.so.1); -L /usr/aarch64-linux-gnu would mix the
# cross toolchain's loader with the multiarch libc.
find_program(ROVERD_QEMU qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ROVERD_QEMU})
