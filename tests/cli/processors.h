// SPDX-License-Identifier: MIT
// How many processors this process may run on: ferncrypt never runs more
// threads than that.
#pragma once

#include <sched.h>

inline unsigned processors_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}
