// SPDX-License-Identifier: Apache-2.0
#include "zirkc_err.h"

namespace {
thread_local int t_lastError = ZIRKC_ERR_NONE;
}

extern "C" {

void ZIRKCErrSet(int code)
{
    t_lastError = code;
}

int ZIRKCErrGet(void)
{
    // Reading leaves the code in place; it stays until this thread's next ZIRKCErrSet.
    return t_lastError;
}

} // extern "C"
