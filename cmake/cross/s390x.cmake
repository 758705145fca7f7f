# SPDX-License-Identifier: MIT
# IBM Z: a big-endian target, run under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FERNLOCK_CROSS_TRIPLE s390x-linux-gnu)
set(FERNLOCK_CROSS_EMULATOR qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
