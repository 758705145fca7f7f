// SPDX-License-Identifier: MIT
#include "support/SupportDefs.h"

#include <cstring>

// Gives the platform's own codes fixed texts and leaves negated errno values to strerror().
const char* status_text(status_t status)
{
    switch (status) {
    case B_OK:
        return "no error";
    case B_ERROR:
        return "general failure";
    case B_NO_INIT:
        return "not initialised";
    case B_BAD_VALUE:
        return "invalid argument";
    case B_BAD_INDEX:
        return "index out of range";
    case B_NAME_NOT_FOUND:
        return "name not found";
    case B_BAD_THREAD_ID:
        return "no such thread";
    default:
        // Errno values lie between B_BAD_THREAD_ID, the highest own code, and 0: -2 gives
        // strerror(2), a positive status "unknown failure".
        return status < 0 && status > B_BAD_THREAD_ID ? std::strerror(-status) : "unknown failure";
    }
}
