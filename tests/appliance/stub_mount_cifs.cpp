// SPDX-License-Identifier: Apache-2.0
// Stands in for cifs-utils' mount.cifs behind the test copy of the appliance's mount.cifs.
//
//   stub_mount_cifs \\HOST\BEHAVIOUR MOUNTPOINT [-o OPTIONS]
//
// Like the real program it changes into MOUNTPOINT first. There it writes "stub.record":
// one line per argument ("arg\t..."), per environment entry ("env\t...") and per open
// descriptor above 2 ("fd\tN\tcwd" when it is the folder it changed into, "fd\tN\tother"
// otherwise). Then BEHAVIOUR, the last part of the target, says what it does:
//   ok          exit 0
//   xS          exit S
//   xSeN        print "mount error(N): <text>" and the real program's hint line, exit S
//   resolve     print the real program's "could not resolve address" line, exit 1
//   signal      die by SIGKILL
//   hang        write its pid to "stub.pid" and wait for a signal forever
// Before that, each line of "kernel.say" (when it exists) is appended to "kernel.log" as a
// record of the kernel's log ("6,SEQ,0,-;LINE"), as the kernel logs while it mounts.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char *argv[])
{
    if (argc < 3 || chdir(argv[2]) != 0) {
        fprintf(stderr, "stub: cannot change into the mount point\n");
        return 1;
    }
    FILE *rec = fopen("stub.record", "we");
    if (!rec)
        return 1;
    for (int i = 0; i < argc; ++i)
        fprintf(rec, "arg\t%s\n", argv[i]);
    for (char **e = environ; *e; ++e)
        fprintf(rec, "env\t%s\n", *e);

    struct stat cwd;
    stat(".", &cwd);
    DIR *fds = opendir("/proc/self/fd");
    if (fds) {
        while (const dirent *d = readdir(fds)) {
            const int fd = atoi(d->d_name);
            struct stat st;
            if (d->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds) || fd == fileno(rec) ||
                fstat(fd, &st) != 0)
                continue;
            const bool same = st.st_dev == cwd.st_dev && st.st_ino == cwd.st_ino;
            fprintf(rec, "fd\t%d\t%s\n", fd, same ? "cwd" : "other");
        }
        closedir(fds);
    }
    fclose(rec);

    if (FILE *say = fopen("kernel.say", "re")) {
        FILE *log = fopen("kernel.log", "ae");
        char line[1024];
        for (int seq = 1; log && fgets(line, sizeof line, say); ++seq)
            fprintf(log, "6,%d,0,-;%s%s", seq, line, strchr(line, '\n') ? "" : "\n");
        if (log)
            fclose(log);
        fclose(say);
    }

    const char *slash = strrchr(argv[1], '\\');
    const std::string how = slash ? slash + 1 : argv[1];
    if (how == "ok")
        return 0;
    if (how == "signal")
        raise(SIGKILL);
    if (how == "hang") {
        if (FILE *pid = fopen("stub.pid", "we")) {
            fprintf(pid, "%d\n", static_cast<int>(getpid()));
            fclose(pid);
        }
        for (;;)
            pause();
    }
    if (how == "resolve") {
        fprintf(stderr, "mount error: could not resolve address for nosuchhost: Unknown error\n");
        return 1;
    }
    int status = 0, err = -1;
    if (sscanf(how.c_str(), "x%de%d", &status, &err) < 1) {
        fprintf(stderr, "stub: unknown behaviour %s\n", how.c_str());
        return 99;
    }
    if (err >= 0) {
        fprintf(stderr, "mount error(%d): %s\n", err, strerror(err));
        fprintf(stderr, "Refer to the mount.cifs(8) manual page (e.g. man mount.cifs) and "
                        "kernel log messages (dmesg)\n");
    }
    return status;
}
