# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross compiler for
# FERNLOCK_CROSS_TRIPLE, libraries from its own tree only, programs linked
# statically so that qemu-user runs them without a foreign C library, and
# tests run through FERNLOCK_CROSS_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${FERNLOCK_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${FERNLOCK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${FERNLOCK_CROSS_EMULATOR})
