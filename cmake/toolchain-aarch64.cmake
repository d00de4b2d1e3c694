# Cross-builds for 64-bit ARM Linux with Debian's GCC cross compiler
# (package g++-aarch64-linux-gnu); the built programs (the waveform
# generator, the unit tests) run under qemu-user (package qemu-user) with
# the cross compiler's libraries as their root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(AARCH64_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${AARCH64_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${AARCH64_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${AARCH64_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC for ARM64 fuses a multiply and an add into one rounding unless told
# not to; the project's -ffp-contract=off must reach every file, or the
# trained bytes would differ from an x86-64 build's. Stated here too, so a
# file built with flags of its own can't lose it.
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(NETTRAINER_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
  if(NETTRAINER_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${NETTRAINER_QEMU_AARCH64} -L /usr/${AARCH64_TRIPLET})
  endif()
endif()
