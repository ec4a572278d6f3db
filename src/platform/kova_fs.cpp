// SPDX-License-Identifier: Apache-2.0
// Volumes, the mount-point and hidden-entry tests, and the file-index queue.
#include "kova_fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/file_io.h"
#include "base/klog.h"
#include "base/mount_table.h"
#include "standin_internal.h"
#include "zirkc_err.h"

using namespace kova;

namespace {

// Answers questions about paths from the settings and the mount table, and appends file-index
// requests to a queue file. Both volume calls share one lookup, which takes the path's first
// component and needs a settings section for it. The mount-point and hidden-name tests give a
// plain yes or no and report no error, while the volume and queue calls fail with a code. Settings
// are asked for on each call, so no state is kept here in between.
constexpr const char *kDefaultHiddenNames = "@eaDir,@tmp,.DS_Store";
constexpr const char *kDefaultIndexQueue = "/var/lib/kova/index.queue";
constexpr const char *kVolumePrefix = "volume:";

// The volume holding `path`: its first component, when a section "volume:<that>" exists.
int findVolume(const char *path, KOVA_VOLUME *pVolume)
{
    if (!path || path[0] != '/' || !pVolume)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    const char *end = strchr(path + 1, '/');
    // "/volume1/photo/a.jpg" has its second slash at offset 8, which gives "/volume1" and the
    // section "volume:/volume1". Without a second slash the whole path is taken.
    const std::string volume(path, end ? static_cast<size_t>(end - path) : strlen(path));
    // A size below 2 is a bare "/", as from "/" or "//x"; the upper bound leaves room for the NUL
    // copied below.
    if (volume.size() < 2 || volume.size() >= sizeof pVolume->szPath)
        return standin::fail(ZIRKC_ERR_NOT_FOUND);
    int code = 0;
    auto file = standin::settingsFile(&code);
    if (code)
        return standin::fail(code);
    const size_t at = file ? file->find(kVolumePrefix + volume) : 0;
    if (!file || at >= file->size())
        return standin::fail(ZIRKC_ERR_NOT_FOUND);
    long attr = 0;
    if (const char *attrText = file->section(at).lastValue("attr")) {
        // A malformed or negative attr costs only the attribute: it is set back to 0 and the
        // volume still counts as found.
        if (!standin::parseNumber(attrText, attr) || attr < 0) {
            KLOG("Volume %s: attr [%s] is not a number", volume.c_str(), attrText);
            attr = 0;
        }
    }
    // The record is first written here, past every failure return, so a failed call leaves the
    // caller's copy as it was.
    memset(pVolume, 0, sizeof *pVolume);
    memcpy(pVolume->szPath, volume.c_str(), volume.size() + 1);
    pVolume->uAttr = static_cast<unsigned int>(attr);
    return 0;
}

// The readers of the mount table lent on this thread (KOVAFSMountTableLend), the last one
// in use.
struct LentReader {
    KOVA_MOUNT_READ read;
    void *context;
};
thread_local std::vector<LentReader> lentReaders;

// Visits the mount directory of every entry of the table through the reader lent on this
// thread; false when none is lent or it could not read the table.
bool readLentTable(const std::function<bool(const std::string &)> &visit)
{
    if (lentReaders.empty())
        return false;
    struct Visit {
        const std::function<bool(const std::string &)> &visit;
        std::string dir;
        bool failed = false;
    } state{visit, {}};
    const KOVA_MOUNT_VISIT thunk = [](void *context, const char *, const char *dir, const char *,
                                      const char *) -> int {
        auto *s = static_cast<Visit *>(context);
        try {
            s->dir = dir != nullptr ? dir : "";
            return s->visit(s->dir) ? 1 : 0;
        } catch (const std::bad_alloc &) {
            s->failed = true;
            return 0;
        }
    };
    const LentReader &reader = lentReaders.back();
    return reader.read(reader.context, thunk, &state) == 0 && !state.failed;
}

} // namespace

extern "C" {

int VolumePathParse(const char *path, KOVA_VOLUME *pVolume)
{
    return findVolume(path, pVolume);
}

int VolumePathParseEx(const char *path, char *buf)
{
    if (!buf)
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    KOVA_VOLUME volume;
    const int rc = findVolume(path, &volume);
    if (rc < 0)
        return rc;
    // No length comes with buf, so the caller must provide KOVA_VOLUME_PATH_EX_SIZE bytes; this
    // check keeps the longest volume path within them.
    static_assert(sizeof volume.szPath <= KOVA_VOLUME_PATH_EX_SIZE, "volume path fits");
    memcpy(buf, volume.szPath, strlen(volume.szPath) + 1);
    return 0;
}

int KOVAFSPathIsUnderMntPoint(const char *path)
{
    if (!path || path[0] != '/')
        return 0;
    std::vector<standin::ShareInfo> shares;
    if (standin::loadShares(shares) != 0 || shares.empty())
        return 0;
    const std::string target(path);
    int result = 0;
    const auto visit = [&](const std::string &dir) {
        // The path first, as most mounts lie elsewhere. Only mounts made inside a shared
        // folder count; the share root itself (or the volume under it) being a mount point
        // does not put its content below a mount.
        if (target.size() <= dir.size() + 1 || target[dir.size()] != '/' ||
            target.compare(0, dir.size(), dir) != 0)
            return true;
        for (const auto &share : shares)
            if (dir.size() > share.root.size() && standin::pathWithin(dir, share.root))
                result = 1;
        return result == 0;
    };
    if (readLentTable(visit))
        return result;
    result = 0; // a lent reader that failed part way: the answer comes from our own reading
    kova::forEachMount([&](const kova::MountEntry &entry) { return visit(entry.dir); });
    return result;
}

int KOVAFSMountTableShare(int hold)
{
    thread_local std::vector<std::unique_ptr<kova::MountTableShare>> held;
    if (hold)
        held.push_back(std::make_unique<kova::MountTableShare>());
    else if (!held.empty())
        held.pop_back();
    return 0;
}

int KOVAFSMountTableLend(KOVA_MOUNT_READ read, void *readerCtx)
{
    if (read != nullptr)
        lentReaders.push_back({read, readerCtx});
    else if (!lentReaders.empty())
        lentReaders.pop_back();
    return 0;
}

int KOVAEAIsHiddenFile(const char *name)
{
    if (!name)
        return 0;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return 1;
    std::string list;
    if (standin::setting("hidden names", kDefaultHiddenNames, list) != 0)
        list = kDefaultHiddenNames;
    size_t start = 0;
    // The last name has no comma after it, so the list's end stands in for one; start then becomes
    // size + 1 and ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        size_t b = start, e = comma;
        while (b < e && (list[b] == ' ' || list[b] == '\t'))
            ++b;
        while (e > b && (list[e - 1] == ' ' || list[e - 1] == '\t'))
            --e;
        // Blank entries are skipped, so an empty name matches nothing; otherwise the whole name
        // must be equal, case included.
        if (e > b && list.compare(b, e - b, name) == 0)
            return 1;
        start = comma + 1;
    }
    return 0;
}

int ZIRKKovaIndexAdd(const char *path, int op)
{
    if (!path || !*path || (op != ZIRK_INDEX_OP_REMOVE && op != ZIRK_INDEX_OP_ADD))
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    // One queue line per operation: a newline in the path would forge a second one.
    if (strchr(path, '\n'))
        return standin::fail(ZIRKC_ERR_BAD_ARG);
    std::string queue;
    const int code = standin::setting("index queue", kDefaultIndexQueue, queue);
    if (code < 0)
        return standin::fail(-code);
    standin::makeDirs(standin::parentDir(queue), 0755);
    const int fd = open(queue.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        KLOG("Cannot open the index queue %s: %m", queue.c_str());
        return standin::fail(ZIRKC_ERR_OPEN);
    }
    const std::string line = std::to_string(op) + " " + path + "\n";
    const bool ok = kova::writeAll(fd, line.data(), line.size()) == 0;
    if (close(fd) != 0 || !ok) {
        KLOG("Cannot write the index queue %s: %m", queue.c_str());
        return standin::fail(ZIRKC_ERR_IO);
    }
    return 0;
}

} // extern "C"
