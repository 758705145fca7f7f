# SPDX-License-Identifier: MIT
# 64-bit ARM, run under qemu-aarch64-static as a processor with every
# extension qemu knows, the Cryptography Extensions among them.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FERNLOCK_CROSS_TRIPLE aarch64-linux-gnu)
set(FERNLOCK_CROSS_EMULATOR qemu-aarch64-static -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
