// SPDX-License-Identifier: MIT
#include "storage/Statable.h"

// Takes the length from the derived class's GetStat(), storing it only on success.
status_t BStatable::GetSize(off_t* size) const
{
    struct stat st;
    const status_t status = GetStat(&st);
    if (status == B_OK) {
        *size = st.st_size;
    }
    return status;
}
