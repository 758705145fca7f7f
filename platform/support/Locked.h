// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

// Keeps memory that holds key material or plaintext out of swap, as key
// agents do, for as long as the process lives. False when the system refuses
// (a lock limit of 0, or one used up): the memory then stays usable but may
// be swapped out, and the caller goes on without the lock. The pages around
// the data are locked whole; nothing unlocks them, as a page may be shared
// with other locked data.
bool lock_in_memory(const void* data, std::size_t size);
