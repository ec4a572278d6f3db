// SPDX-License-Identifier: Apache-2.0
#include "base/clock.h"

#include <climits>
#include <ctime>

namespace kova {

// Reads the monotonic clock as whole milliseconds, fractions dropped, and measures deadlines
// against it.
int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int msLeft(int64_t deadline)
{
    const int64_t left = deadline - monotonicMs();
    if (left <= 0)
        return 0;
    // A 64-bit remainder above INT_MAX is capped before the narrowing cast.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

} // namespace kova
