// SPDX-License-Identifier: Apache-2.0
/* Running programs.
 *
 * A child is started from an argument vector, never through a shell, with every descriptor
 * but 0, 1 and 2 closed, signal dispositions and mask reset, and a small fixed environment
 * (a standard PATH and the C locale), never the caller's. The caller waits for it; a child
 * that runs past the time limit of the platform settings is killed and reported as failed.
 *
 * Each child leads a process group of its own, and the whole group is killed at the limit,
 * so a program it started goes with it. A program that itself runs programs (the
 * appliance's mount adapter) keeps them in that group with ZIRKCExecvOutOpt, so that
 * nothing it started outlives the caller's limit. */
#ifndef KOVA_PLATFORM_ZIRKC_EXEC_H
#define KOVA_PLATFORM_ZIRKC_EXEC_H

#include <signal.h>

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs `prog` with up to four further argument strings, the last followed by a null
 * pointer, and waits. 0 for exit status 0; the exit status when it is not 0; -1 when the
 * program cannot start, dies by a signal or is killed at its time limit (0x0F00). */
ZIRK_API int ZIRKCExec(const char *prog, ...);
/* Runs `prog` with the null-ended vector argv (argv[0] is the path) and, when `wait` is 1,
 * waits: its exit status, or -1 as for ZIRKCExec. With `wait` 0 the child is started and
 * left to run (0 when it started). */
ZIRK_API int ZIRKCExecv(const char *prog, char *const argv[], int wait);
/* As ZIRKCExecv, and adds the null-ended "NAME=value" strings of envAdd to this child's
 * environment alone; the caller's own environment is never changed. */
ZIRK_API int ZIRKCExecvEnv(const char *prog, char *const argv[], char *const envAdd[], int wait);
/* Runs `prog` as ZIRKCExecvEnv does with `wait` 1 (envAdd may be null), with three
 * differences: the descriptor `keepFd` (when >= 0) stays open in the child under the same
 * number (so "/proc/self/fd/<keepFd>" names the same object there); standard input is
 * /dev/null; standard output and standard error go to one pipe, of which the first
 * outSize - 1 bytes are stored in `out`, terminated (when `out` is not null and outSize > 0;
 * the rest is read and dropped, so a talkative child never blocks). The caller decides
 * whether the output is worth logging. Every copy of the added variables that this process
 * made for the child is wiped once the child has started. The exit status, or -1 as for
 * ZIRKCExec (0x0F00; 0x0D00 for bad arguments, a keepFd that is not open or is 0, 1 or 2
 * among them). After a child stopped at its time limit errno is ETIMEDOUT. */
ZIRK_API int ZIRKCExecvOut(const char *prog, char *const argv[], char *const envAdd[], int keepFd,
                           char *out, int outSize);

/* Bounds the programs that the calling thread runs from now on by the number of seconds of
 * the setting `key` of the platform settings (`def` when the file does not set it; 0 or
 * less: no bound of its own), so that one kind of program gets a shorter time than the
 * settings' "exec timeout": each run is then stopped at the smaller of the two. A null key
 * lifts the bound again. The bound belongs to the calling thread alone. 0, or -1 when the
 * settings file cannot be used (0x0B00; the bound is lifted then). */
ZIRK_API int ZIRKCExecLimitSet(const char *key, long def);

/* What ZIRKCExecvOutOpt changes of a run. */
typedef struct ZIRKC_EXEC_OPT {
    /* 1: the child stays in the caller's process group instead of leading one of its own,
     * so that whoever stops the caller's group stops the child too; at the limit only the
     * child itself is killed. */
    int inCallerGroup;
    /* > 0: the time limit in seconds in place of the settings' "exec timeout" (and of the
     * thread's bound); < 0: the limit the run would have (the smaller of the two) less
     * -timeoutSec seconds (at least 1 s; no limit stays none); 0: that limit. */
    long timeoutSec;
    /* When not null: the child's process ID from its start until it ended (0 before and
     * after), so that a signal handler of the caller can stop it. */
    volatile sig_atomic_t *childPid;
} ZIRKC_EXEC_OPT;

/* ZIRKCExecvOut with the changes of `opt` (null: none). */
ZIRK_API int ZIRKCExecvOutOpt(const char *prog, char *const argv[], char *const envAdd[],
                              int keepFd, char *out, int outSize, const ZIRKC_EXEC_OPT *opt);

#ifdef __cplusplus
}
#endif
#endif
