/* SPDX-License-Identifier: Apache-2.0 */
/* kovamount-probe: the watcher's prober process (the exchange is in watch_prober.h).
 *
 * A fork copies the page tables and the mappings of the process that forks; the watcher
 * maps the library, the platform and the C++ runtime, so a pass over hundreds of mounts
 * spent more on copying the watcher than on probing. This small program, linked with the C
 * library alone, forks the probe children instead, one run per pass. Its children do what
 * the watcher's own did: PR_SET_PDEATHSIG, stat, statfs, and the error number as exit code. */
/* The request and the table of children are sized at run time, which the second level of
 * fortification cannot check a call against; the third checks them too. Raised only where
 * the build asks for fortification and optimises (the compiler and C library fall back to
 * the second level where they lack the third). */
#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE < 3 && defined(__OPTIMIZE__)
#undef _FORTIFY_SOURCE
#define _FORTIFY_SOURCE 3
#endif

#include "watch_prober.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* How long the killed children are given together to end before they are left for later. */
#define KILL_GRACE_MS 200
/* How often a kept child without a descriptor is looked at again. */
#define UNWATCHED_PAUSE_MS 20

struct Child {
    pid_t pid;
    int pidfd; /* -1 when none could be opened */
    uint32_t index;
    int ended;
};

static int64_t nowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int msLeft(int64_t deadline)
{
    const int64_t left = deadline - nowMs();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : (int)left;
}

/* The report, written in batches; once the watcher is gone nothing more is written. */
static struct KovaProbeReport pending[256];
static size_t npending;
static int reportGone;

static void flushReports(void)
{
    const char *at = (const char *)pending;
    size_t left = npending * sizeof pending[0];
    npending = 0;
    while (left > 0 && !reportGone) {
        const ssize_t n = send(0, at, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reportGone = 1;
            break;
        }
        at += n;
        left -= (size_t)n;
    }
}

static void report(uint32_t index, int32_t kind, int32_t value)
{
    if (npending == sizeof pending / sizeof pending[0])
        flushReports();
    pending[npending].index = index;
    pending[npending].kind = kind;
    pending[npending].value = value;
    ++npending;
}

static int number(const char *text, long *out)
{
    char *end = NULL;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        return 0;
    *out = v;
    return 1;
}

/* The request: every folder, each ended by a NUL byte, until the watcher shuts its side. */
static char *readRequest(size_t *size)
{
    size_t cap = 64 * 1024, used = 0;
    char *buf = malloc(cap);
    while (buf) {
        if (used == cap) {
            char *more = realloc(buf, cap * 2);
            if (!more)
                break;
            buf = more;
            cap *= 2;
        }
        const ssize_t n = read(0, buf + used, cap - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (n == 0) {
            *size = used;
            return buf;
        }
        used += (size_t)n;
    }
    free(buf);
    return NULL;
}

static void waitOne(pid_t pid, int *status)
{
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

/* One wait of up to `ms` for the children not ended yet that have a descriptor; marks those
 * that ended (not reaped yet). How many such children there were. */
static size_t pollOnce(struct Child *kids, size_t n, struct pollfd *polled, int ms)
{
    size_t np = 0;
    for (size_t i = 0; i < n; ++i)
        if (!kids[i].ended && kids[i].pidfd >= 0) {
            polled[np].fd = kids[i].pidfd;
            polled[np].events = POLLIN;
            polled[np].revents = 0;
            ++np;
        }
    if (np == 0 || poll(polled, np, ms) <= 0)
        return np;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i)
        if (!kids[i].ended && kids[i].pidfd >= 0 && polled[at++].revents != 0)
            kids[i].ended = 1;
    return np;
}

/* Reaps the children with a descriptor that ended; reports each with `kind` (ended in time:
 * its wait status) or as REAPED. How many were reaped. */
static int32_t reapEnded(struct Child *kids, size_t n, int32_t kind)
{
    int32_t reaped = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!kids[i].ended || kids[i].pidfd < 0)
            continue;
        int status = 0;
        waitOne(kids[i].pid, &status);
        close(kids[i].pidfd);
        kids[i].pidfd = -2; /* reaped */
        if (kind == KOVA_PROBE_ENDED)
            report(kids[i].index, KOVA_PROBE_ENDED, status);
        else if (kind == KOVA_PROBE_REAPED)
            report(0, KOVA_PROBE_REAPED, 0);
        ++reaped;
    }
    flushReports();
    return reaped;
}

int main(int argc, char **argv)
{
    /* Killed with the watcher, should the watcher die first. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    long limit = 0, parent = 0;
    if (argc != 3 || !number(argv[1], &limit) || !number(argv[2], &parent))
        return 2;
    /* The watcher died before the line above took effect. */
    if ((long)getppid() != parent)
        return 2;
    /* Nothing of the watcher's stays open here or in the probes. */
    syscall(SYS_close_range, 3U, ~0U, 0U);

    size_t size = 0;
    char *request = readRequest(&size);
    if (!request)
        return 1;
    size_t n = 0;
    for (size_t i = 0; i < size; ++i)
        if (request[i] == '\0')
            ++n;
    struct Child *kids = calloc(n ? n : 1, sizeof *kids);
    struct pollfd *polled = calloc(n ? n : 1, sizeof *polled);
    if (!kids || !polled)
        return 1;

    const pid_t self = getpid();
    size_t started = 0;
    const char *path = request;
    for (uint32_t index = 0; index < n; path += strlen(path) + 1, ++index) {
        const pid_t pid = fork();
        if (pid < 0) {
            report(index, KOVA_PROBE_NO_CHILD, errno);
            continue;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self)
                _exit(255);
            /* The report's socket stays the prober's alone: its end tells the watcher that
             * the prober has gone, even while a probe is held in the kernel. */
            close(0);
            struct stat st;
            struct statfs fs;
            /* statfs asks the server every time; stat alone may be answered from a cache. */
            if (stat(path, &st) != 0 || statfs(path, &fs) != 0)
                _exit(errno > 0 && errno < 256 ? errno : 255);
            _exit(0);
        }
        const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            /* Not waited for under the deadline: stopped at once and kept for reaping, never
             * waited for (it may already be held in the kernel by the mount it probes). */
            report(index, KOVA_PROBE_UNWATCHED, errno);
            kill(pid, SIGKILL);
        }
        kids[started].pid = pid;
        kids[started].pidfd = pidfd;
        kids[started].index = index;
        kids[started].ended = 0;
        ++started;
    }
    flushReports();

    /* One deadline for all; the ended ones are reported as they end. */
    const int64_t deadline = nowMs() + limit;
    for (;;) {
        const int wait = msLeft(deadline);
        if (wait == 0 || pollOnce(kids, started, polled, wait) == 0)
            break;
        reapEnded(kids, started, KOVA_PROBE_ENDED);
    }

    /* Past the deadline: every child still running is a mount that did not answer in time.
     * The killed ones get one short grace together to leave the kernel. */
    int anyKilled = 0;
    for (size_t i = 0; i < started; ++i)
        if (kids[i].pidfd >= 0 && !kids[i].ended) {
            kill(kids[i].pid, SIGKILL);
            report(kids[i].index, KOVA_PROBE_TIMED_OUT, 0);
            anyKilled = 1;
        }
    flushReports();
    const int64_t graceEnd = nowMs() + (anyKilled ? KILL_GRACE_MS : 0);
    for (;;) {
        const int wait = msLeft(graceEnd);
        if (wait == 0 || pollOnce(kids, started, polled, wait) == 0)
            break;
    }
    reapEnded(kids, started, 0);
    int32_t kept = 0;
    for (size_t i = 0; i < started; ++i)
        kept += kids[i].pidfd != -2;
    report(0, KOVA_PROBE_DONE, kept);
    flushReports();

    /* Still in the kernel: reaped here as they end, each one reported. */
    while (kept > 0) {
        int unwatched = 0;
        for (size_t i = 0; i < started; ++i) {
            if (kids[i].pidfd != -1)
                continue;
            if (waitpid(kids[i].pid, NULL, WNOHANG) == kids[i].pid) {
                kids[i].pidfd = -2;
                --kept;
                report(0, KOVA_PROBE_REAPED, 0);
            } else {
                unwatched = 1;
            }
        }
        flushReports();
        if (kept == 0)
            break;
        if (pollOnce(kids, started, polled, unwatched ? UNWATCHED_PAUSE_MS : -1) == 0)
            poll(NULL, 0, UNWATCHED_PAUSE_MS); /* only children without a descriptor left */
        kept -= reapEnded(kids, started, KOVA_PROBE_REAPED);
    }
    return 0;
}
