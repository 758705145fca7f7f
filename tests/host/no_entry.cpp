// SPDX-License-Identifier: MIT
// An add-on that lacks the entry point, for the host's refusal of it.
extern "C" __attribute__((visibility("default"))) int not_process_refs() { return 0; }
