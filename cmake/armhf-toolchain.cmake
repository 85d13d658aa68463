# Cross build for the phone: 32-bit ARMv7 hard-float Linux (Debian's armhf), with Debian's
# crossbuild-essential-armhf compiler and the :armhf development packages
# (scripts/install-armhf-deps.sh installs both).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Tests run under qemu-user emulating the phone's Cortex-A8.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TROPFBLICK_TARGET_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${TROPFBLICK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TROPFBLICK_TARGET_TRIPLET}-g++)

# 64-bit time_t and file offsets although `long` is 32 bits wide. -Wno-psabi silences the notes
# about a calling-convention change of GCC 7.1 for some argument types, which concern code built
# with compilers older than the whole of this build.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")

# Libraries and headers: the cross compiler's own tree and the multiarch :armhf packages under /
# (/usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf, and architecture-independent
# packages such as the JSON headers under /usr/share). Programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${TROPFBLICK_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the :armhf package descriptions, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TROPFBLICK_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs every test binary through the emulator; the tests start the executable the same way.
find_program(TROPFBLICK_QEMU_ARM qemu-arm)
if(TROPFBLICK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TROPFBLICK_QEMU_ARM} -cpu cortex-a8)
endif()
