# Cross build with Debian's cross toolchains for the engine, tlvload-cli,
# tlvsim and their Qt-free tests, which run under qemu-user:
#   cmake -S . -B build-arm64 --toolchain cmake/debian-cross.cmake -DTLV_CROSS_ARCH=arm64
# TLV_CROSS_ARCH is a Debian architecture: arm64 (g++-aarch64-linux-gnu) or
# armhf (g++-arm-linux-gnueabihf). The CMake preset "cross-arm64"/"cross-armhf"
# gives the same. GoogleTest is built from /usr/src/googletest (libgtest-dev).
set(TLV_CROSS_ARCH "" CACHE STRING "Debian architecture to build for (arm64, armhf)")
# The test projects CMake builds to probe the compiler read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TLV_CROSS_ARCH)
if(TLV_CROSS_ARCH STREQUAL "arm64")
  set(triplet aarch64-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(qemu qemu-aarch64-static qemu-aarch64)
  set(loader ld-linux-aarch64.so.1)
elseif(TLV_CROSS_ARCH STREQUAL "armhf")
  set(triplet arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(qemu qemu-arm-static qemu-arm)
  set(loader ld-linux-armhf.so.3)
  # GCC notes on every std::vector iterator passed by value that GCC 7.1
  # changed its ABI there: true, and nothing this build mixes.
  set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
else()
  message(FATAL_ERROR "TLV_CROSS_ARCH must be arm64 or armhf, not '${TLV_CROSS_ARCH}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# The cross libc (libc6-dev-ARCH-cross) lives in /usr/TRIPLET.
set(TLV_CROSS_SYSROOT /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH ${TLV_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under qemu-user, started through the cross libc's own
# loader with its library folder. Not with qemu's -L: that maps every absolute
# path the program opens into the cross libc's folder first, so that "/" opened
# as a folder is /usr/TRIPLET, and a walk from it by names finds no /tmp.
# Debian 12's qemu-user-static or qemu-user; Debian 13's qemu-user (static).
find_program(TLV_QEMU_USER NAMES ${qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${TLV_QEMU_USER};${TLV_CROSS_SYSROOT}/lib/${loader};--library-path;${TLV_CROSS_SYSROOT}/lib)
