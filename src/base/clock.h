// SPDX-License-Identifier: Apache-2.0
/* The monotonic clock in milliseconds, and the time left until a deadline on it: for limits
 * and waits, never for dates (the wall clock may step; this one does not). */
#ifndef KOVA_BASE_CLOCK_H
#define KOVA_BASE_CLOCK_H

#include <cstdint>

namespace kova {

/* Milliseconds on CLOCK_MONOTONIC, from a start of the system's choosing. A deadline is
 * monotonicMs() plus the limit. */
int64_t monotonicMs();

/* The milliseconds left until `deadline` (a monotonicMs() value): 0 once it has passed, and at
 * most INT_MAX, so that poll takes it as it is. */
int msLeft(int64_t deadline);

} // namespace kova

#endif
