/* SPDX-License-Identifier: Apache-2.0 */
/* What the watcher and its prober process (kovamount-probe, watch_prober.c) say to each other.
 *
 * The prober is started once per pass with the time limit and the watcher's pid as its two
 * arguments and a stream socket as its standard input. The watcher writes the folders to
 * probe, each ended by a NUL byte, and shuts its side down for writing; the prober forks one
 * child per folder (stat and statfs, the exit code is the error number), all at once, waits
 * for them under one deadline, kills the late ones and gives them one short grace together.
 * It reports each folder's outcome as a fixed-size record, then one record that ends the
 * verdicts with the number of killed children still in the kernel; it stays to reap those,
 * reporting each one that ends, and exits once none is left. */
#ifndef KOVAMOUNT_WATCH_PROBER_H
#define KOVAMOUNT_WATCH_PROBER_H

#include <stdint.h>

/* One record of the prober's report. */
struct KovaProbeReport {
    uint32_t index; /* the folder's place in the request, from 0 */
    int32_t kind;   /* one of the kinds below */
    int32_t value;  /* a wait status, an error number or a count, by the kind */
};

enum {
    KOVA_PROBE_ENDED = 1,     /* the child ended in time; value: its wait status */
    KOVA_PROBE_TIMED_OUT = 2, /* the child passed the limit and was killed */
    KOVA_PROBE_NO_CHILD = 3,  /* no child could be made; value: fork's error number */
    KOVA_PROBE_UNWATCHED = 4, /* the child could not be waited for under the deadline and
                               * was killed; value: the error number */
    KOVA_PROBE_DONE = 5,      /* every folder has its record; value: killed children that
                               * are still in the kernel (index unused) */
    KOVA_PROBE_REAPED = 6     /* one of those has ended since (index unused) */
};

#endif
