// SPDX-License-Identifier: Apache-2.0
// The two optional sectioned-file calls (every section in one pass, many sections in one
// write) against the per-section calls, and the descriptor that appends keep: whatever
// happens to the file between two appends, the next one lands at the end of the file that
// the path names then, starting on a line of its own.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "impl/sectfile.h"
#include "platform_fixture.h"
#include "reference/saved_table.h"

using platformtest::PlatformTest;
using platformtest::readFile;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

ZIRKCSzHash *tableOf(const Pairs &pairs)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(1024);
    for (const auto &p : pairs)
        EXPECT_EQ(0, ZIRKCSzHashSetValue(&hash, p.first.c_str(), p.second.c_str()));
    return hash;
}

Pairs pairsIn(const ZIRKCSzHash *hash)
{
    Pairs out;
    ZIRKCSzList *keys = ZIRKCSzListAlloc(16);
    ZIRKCSzHashEnumKey(hash, &keys);
    for (int i = 0; i < keys->iCount; ++i) {
        const char *k = ZIRKCSzListGet(keys, i);
        out.emplace_back(k, ZIRKCSzHashGetValue(hash, k));
    }
    ZIRKCSzListFree(keys);
    return out;
}

int appendOne(const std::string &file, const std::string &name, const Pairs &pairs)
{
    ZIRKCSzHash *hash = tableOf(pairs);
    const int rc = ZIRKCFileAddSection(file.c_str(), name.c_str(), hash, 0);
    ZIRKCSzHashFree(hash);
    return rc;
}

using Sections = std::vector<std::pair<std::string, Pairs>>;

// Every section as the per-section calls give it: listed, then fetched by name.
Sections readSectionBySection(const std::string &file)
{
    Sections out;
    ZIRKCSzList *names = ZIRKCSzListAlloc(16);
    const int n = ZIRKCFileEnumSection(file.c_str(), &names);
    for (int i = 0; i < n; ++i) {
        ZIRKCSzHash *hash = ZIRKCSzHashAlloc(16);
        EXPECT_GE(ZIRKCFileGetSection(file.c_str(), ZIRKCSzListGet(names, i), &hash), 0);
        out.emplace_back(ZIRKCSzListGet(names, i), pairsIn(hash));
        ZIRKCSzHashFree(hash);
    }
    ZIRKCSzListFree(names);
    return out;
}

struct Walk {
    Sections seen;
    size_t stopAt = SIZE_MAX; // fn refuses the section with this index
};

int collect(void *ctx, const char *name, ZIRKCSzHash *table)
{
    Walk &w = *static_cast<Walk *>(ctx);
    const bool stop = w.seen.size() == w.stopAt;
    w.seen.emplace_back(name, pairsIn(table));
    ZIRKCSzHashFree(table);
    if (stop) {
        ZIRKCErrSet(0x4242);
        return 1;
    }
    return 0;
}

} // namespace

TEST_F(PlatformTest, BothWaysOfAppendingWriteTheReferenceBytes)
{
    const std::string reference = readFile(KOVA_REFERENCE_DIR "/saved.conf");
    ASSERT_FALSE(reference.empty());
    std::vector<std::string> names{"general"};
    std::vector<ZIRKCSzHash *> tables{tableOf(savedtable::general())};
    for (const savedtable::Entry &e : savedtable::entries()) {
        names.push_back(e.name);
        tables.push_back(tableOf(e.pairs));
    }

    const std::string one = path("one.conf"), many = path("many.conf");
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(0, ZIRKCFileAddSection(one.c_str(), names[i].c_str(), tables[i], 0));
    std::vector<const char *> cnames;
    for (const std::string &n : names)
        cnames.push_back(n.c_str());
    ASSERT_EQ(0, ZIRKCFileAddSections(many.c_str(), static_cast<int>(names.size()), cnames.data(),
                                      tables.data(), 0));
    EXPECT_TRUE(readFile(one) == reference);
    EXPECT_TRUE(readFile(many) == reference);
    for (ZIRKCSzHash *t : tables)
        ZIRKCSzHashFree(t);
}

TEST_F(PlatformTest, OnePassGivesWhatTheSectionCallsGive)
{
    // A name given twice, hostile texts, an empty section, a key repeated in a section.
    const std::string file =
        write("walk.conf", "[a]\nk=1\nk=2\n[\\sb\\]]\nv=x\\ny\n[a]\nk=3\n[empty]\n");
    Walk w;
    EXPECT_EQ(4, ZIRKCFileGetAllSections(file.c_str(), collect, &w));
    EXPECT_EQ(readSectionBySection(file), w.seen);

    // The walk stops where fn says so, with fn's code; the tables handed over are fn's.
    Walk stopped;
    stopped.stopAt = 1;
    EXPECT_EQ(-1, ZIRKCFileGetAllSections(file.c_str(), collect, &stopped));
    EXPECT_EQ(0x4242, ZIRKCErrGet());
    EXPECT_EQ(2u, stopped.seen.size());

    // A file that cannot be read: fn is not called, and the code is the per-section one.
    struct Failure {
        const char *what;
        std::string path;
        int code;
    };
    const std::vector<Failure> failures = {
        {"missing", path("none.conf"), 0x0900},
        {"malformed", write("bad.conf", "[a]\nk=\\q\n"), 0x0B00},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.what);
        Walk none;
        EXPECT_EQ(-1, ZIRKCFileGetAllSections(f.path.c_str(), collect, &none));
        EXPECT_EQ(f.code, ZIRKCErrGet());
        EXPECT_TRUE(none.seen.empty());
    }
}

TEST_F(PlatformTest, ASectionReadIntoATableKeepsEachKeyOnceWithItsLastValue)
{
    // Keys alike in length and in their first and last bytes, repeated or not, in sections
    // of a few keys and of more keys than a table searches one by one; both ways of reading
    // give each key once, at its first place, with its last value.
    // Enough of them that a parse keeps their keys in several blocks, one section of more
    // keys than a block holds among them.
    std::mt19937 rng(77);
    const std::vector<std::string> alike = {"k",    "kk",   "kak",  "kbk", "kck",
                                            "kaak", "kabk", "kbak", "xa",  "ya"};
    std::string text;
    Sections expected;
    const int sections = 400;
    for (int s = 0; s < sections; ++s) {
        const size_t count = s == 200 ? 9000 : s % 2 == 0 ? rng() % 8 : 20 + rng() % 30;
        const std::string name = "s" + std::to_string(s);
        text += "[" + name + "]\n";
        Pairs model;
        for (size_t i = 0; i < count; ++i) {
            const std::string key = s == 200 ? "key" + std::to_string(rng() % 6000)
                                    : s % 2 == 0 || rng() % 2 == 0
                                        ? alike[rng() % alike.size()]
                                        : "key" + std::to_string(rng() % 40);
            const std::string value = std::to_string(rng());
            text += key + "=" + value + "\n";
            auto it = std::find_if(model.begin(), model.end(),
                                   [&](const auto &p) { return p.first == key; });
            if (it != model.end())
                it->second = value;
            else
                model.emplace_back(key, value);
        }
        expected.emplace_back(name, model);
    }
    const std::string file = write("keys.conf", text);
    EXPECT_EQ(expected, readSectionBySection(file));
    Walk w;
    EXPECT_EQ(sections, ZIRKCFileGetAllSections(file.c_str(), collect, &w));
    EXPECT_EQ(expected, w.seen);
}

TEST_F(PlatformTest, AppendingManyRefusesABadArgumentBeforeWritingAnything)
{
    const std::string file = write("many.conf", "[a]\n");
    ZIRKCSzHash *t = tableOf({{"k", "v"}});
    const char *names[] = {"x", nullptr};
    const ZIRKCSzHash *tables[] = {t, t};
    EXPECT_EQ(-1, ZIRKCFileAddSections(file.c_str(), 2, names, tables, 0));
    EXPECT_EQ(0x0D00, ZIRKCErrGet());
    EXPECT_EQ(-1, ZIRKCFileAddSections(file.c_str(), -1, names, tables, 0));
    EXPECT_EQ("[a]\n", readFile(file));
    // None at all writes nothing and makes no file.
    EXPECT_EQ(0, ZIRKCFileAddSections(path("new.conf").c_str(), 0, nullptr, nullptr, 0));
    EXPECT_NE(0, access(path("new.conf").c_str(), F_OK));
    ZIRKCSzHashFree(t);
}

TEST_F(PlatformTest, AnAppendLandsInTheFileThePathNamesNow)
{
    // After a first append, something happens to the file; the second append must go to
    // the end of whatever the path names then, on a line of its own, and nowhere else.
    struct Case {
        const char *what;
        std::function<void(const std::string &file, const std::string &other)> change;
        std::string expected;      // the file at the path afterwards
        std::string otherExpected; // the other file afterwards ("" when there is none)
    };
    const std::string first = "[one]\nk=1\n";
    const std::vector<Case> cases = {
        {"replaced by a rename",
         [](const std::string &f, const std::string &o) {
             platformtest::writeFileAtomic(o, "[new]\nk=9");
             ASSERT_EQ(0, rename(o.c_str(), f.c_str()));
         },
         "[new]\nk=9\n[two]\n", ""},
        {"renamed away",
         [](const std::string &f, const std::string &o) {
             ASSERT_EQ(0, rename(f.c_str(), o.c_str()));
         },
         "[two]\n", first},
        {"removed",
         [](const std::string &f, const std::string &) { ASSERT_EQ(0, unlink(f.c_str())); },
         "[two]\n", ""},
        {"grown by another writer without a newline",
         [](const std::string &f, const std::string &) {
             const int fd = open(f.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(2, ::write(fd, "#x", 2));
             close(fd);
         },
         first + "#x\n[two]\n", ""},
        {"cut and rewritten in place",
         [](const std::string &f, const std::string &) {
             const int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_EQ(5, ::write(fd, "[z]#y", 5));
             close(fd);
         },
         "[z]#y\n[two]\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("held.conf"), other = path("other.conf");
        unlink(file.c_str());
        unlink(other.c_str());
        ASSERT_EQ(0, appendOne(file, "one", {{"k", "1"}}));
        ASSERT_EQ(first, readFile(file));
        c.change(file, other);
        ASSERT_EQ(0, appendOne(file, "two", {}));
        EXPECT_EQ(c.expected, readFile(file));
        if (!c.otherExpected.empty()) {
            EXPECT_EQ(c.otherExpected, readFile(other));
        }
    }
}

TEST_F(PlatformTest, AForkedChildAndItsParentAppendInTurnWithoutLosingASection)
{
    const std::string file = path("fork.conf");
    ASSERT_EQ(0, appendOne(file, "parent1", {}));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(appendOne(file, "child", {}) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(0, appendOne(file, "parent2", {}));
    EXPECT_EQ("[parent1]\n[child]\n[parent2]\n", readFile(file));
}

TEST_F(PlatformTest, AReadSeesAnotherFileAtThePathEvenWithTheSameSizeAndTimes)
{
    const std::string file = write("same.conf", "[a]\nk=1\n");
    EXPECT_EQ(Sections({{"a", {{"k", "1"}}}}), readSectionBySection(file));
    // Another file of the same size with the same times renamed over it: only the inode
    // tells them apart.
    const std::string other = write("next.conf", "[b]\nk=2\n");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(0, utimensat(AT_FDCWD, other.c_str(), times, 0));
    ASSERT_EQ(0, rename(other.c_str(), file.c_str()));
    EXPECT_EQ(Sections({{"b", {{"k", "2"}}}}), readSectionBySection(file));
    Walk w;
    EXPECT_EQ(1, ZIRKCFileGetAllSections(file.c_str(), collect, &w));
    EXPECT_EQ(Sections({{"b", {{"k", "2"}}}}), w.seen);
}

TEST_F(PlatformTest, TheDescriptorKeptForAppendsIsNotInheritedByPrograms)
{
    const std::string file = path("kept.conf");
    ASSERT_EQ(0, appendOne(file, "s", {}));
    struct stat want;
    ASSERT_EQ(0, stat(file.c_str(), &want));
    DIR *dir = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, dir);
    int kept = 0;
    while (const struct dirent *e = readdir(dir)) {
        const int fd = atoi(e->d_name);
        struct stat st;
        if (e->d_name[0] == '.' || fd == dirfd(dir) || fstat(fd, &st) != 0)
            continue;
        if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
            ++kept;
            EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    closedir(dir);
    EXPECT_LE(kept, 1);
}

TEST_F(PlatformTest, AnAppendThroughADescriptorsPathFollowsTheDescriptor)
{
    // The same "/proc/self/fd/N" names another file once N is closed and opened again.
    const std::string a = path("a.conf"), b = path("b.conf");
    const int fdA = open(a.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fdA, 0);
    const std::string via = "/proc/self/fd/" + std::to_string(fdA);
    ASSERT_EQ(0, appendOne(via, "one", {}));
    ASSERT_EQ(0, appendOne(via, "two", {}));
    close(fdA);
    const int fdB = open(b.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(fdA, fdB) << "the lowest free descriptor is given again";
    ASSERT_EQ(0, appendOne(via, "three", {}));
    close(fdB);
    EXPECT_EQ("[one]\n[two]\n", readFile(a));
    EXPECT_EQ("[three]\n", readFile(b));
    // A descriptor that is not open: nothing is written anywhere.
    EXPECT_EQ(-1, appendOne(via, "four", {}));
    EXPECT_EQ("[three]\n", readFile(b));
}

TEST_F(PlatformTest, AppendsThroughADescriptorStartOnALineOfTheirOwn)
{
    // Whatever the descriptor was opened for and whatever happens to its file between two
    // appends, each lands at the end of that file with its header on a line of its own.
    struct Case {
        const char *what;
        int flags;          // how the descriptor is opened
        std::string before; // the file before the first append
        std::function<void(const std::string &)> between;
        std::string expected;
    };
    const auto appendRaw = [](const std::string &text) {
        return [text](const std::string &f) {
            const int fd = open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
            close(fd);
        };
    };
    const auto nothing = [](const std::string &) {};
    const std::vector<Case> cases = {
        {"write-only, empty", O_WRONLY, "", nothing, "[one]\n[two]\n"},
        {"write-only, ends without a newline", O_WRONLY, "#x", nothing, "#x\n[one]\n[two]\n"},
        {"read and write, grown without a newline between", O_RDWR, "", appendRaw("k=2"),
         "[one]\nk=2\n[two]\n"},
        {"write-only, grown with a newline between", O_WRONLY, "", appendRaw("#y\n"),
         "[one]\n#y\n[two]\n"},
        {"to append, grown without a newline between", O_WRONLY | O_APPEND, "#x", appendRaw("k=3"),
         "#x\n[one]\nk=3\n[two]\n"},
        {"read-only, so the file is opened by its path", O_RDONLY, "#z", nothing,
         "#z\n[one]\n[two]\n"},
        {"cut and rewritten between", O_WRONLY, "",
         [](const std::string &f) {
             const int fd = open(f.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
             ASSERT_EQ(3, ::write(fd, "[z]", 3));
             close(fd);
         },
         "[z]\n[two]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = write("fd.conf", c.before);
        const int fd = open(file.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string via = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(0, appendOne(via, "one", {}));
        c.between(file);
        EXPECT_EQ(0, appendOne(via, "two", {}));
        close(fd);
        EXPECT_EQ(c.expected, readFile(file));
    }
}

TEST_F(PlatformTest, AnAppendThroughADescriptorOfSomethingElseIsRefused)
{
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK));
    const std::string via = "/proc/self/fd/" + std::to_string(pipeFds[1]);
    EXPECT_EQ(-1, appendOne(via, "s", {{"k", "v"}}));
    EXPECT_EQ(0x0500, ZIRKCErrGet()) << "not a regular file";
    char byte;
    EXPECT_EQ(-1, read(pipeFds[0], &byte, 1)) << "nothing went into the pipe";
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST_F(PlatformTest, AnAppendThatCannotBeWrittenWholeLeavesTheFileAsItWas)
{
    // The file may not grow past a limit: the write stops part-way, and what went in is
    // cut off again. By path and through a descriptor, one section and many at once.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    const std::string before = "[kept]\nk=1\n";
    const std::string big(4000, 'v');
    for (const bool viaDescriptor : {false, true}) {
        for (const bool many : {false, true}) {
            SCOPED_TRACE(std::string(viaDescriptor ? "descriptor" : "path") +
                         (many ? ", many" : ", one"));
            const std::string file = write("limit.conf", before);
            const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string target = viaDescriptor ? "/proc/self/fd/" + std::to_string(fd) : file;
            struct rlimit lim = old;
            lim.rlim_cur = before.size() + 100;
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
            int rc;
            if (many) {
                ZIRKCSzHash *t = tableOf({{"k", big}});
                const char *names[] = {"a", "b"};
                const ZIRKCSzHash *tables[] = {t, t};
                rc = ZIRKCFileAddSections(target.c_str(), 2, names, tables, 0);
                ZIRKCSzHashFree(t);
            } else {
                rc = appendOne(target, "a", {{"k", big}});
            }
            ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(before, readFile(file));
            // The next append works and follows the file as it is.
            EXPECT_EQ(0, appendOne(target, "next", {}));
            EXPECT_EQ(before + "[next]\n", readFile(file));
            close(fd);
        }
    }
    signal(SIGXFSZ, SIG_DFL);
}

TEST_F(PlatformTest, AReadThroughADescriptorFollowsTheFileOpenOnIt)
{
    const std::string a = write("a.conf", "[a]\nk=1\n");
    const int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string via = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(Sections({{"a", {{"k", "1"}}}}), readSectionBySection(via));
    // Rewritten in place, same size, another modification time: read again.
    {
        const int w = open(a.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_EQ(8, ::write(w, "[b]\nk=2\n", 8));
        close(w);
    }
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 123}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, a.c_str(), times, 0));
    EXPECT_EQ(Sections({{"b", {{"k", "2"}}}}), readSectionBySection(via));
    // Another file open on the same descriptor, malformed: refused, and the message names
    // that file as it is known, not the descriptor.
    close(fd);
    const std::string c = write("c.conf", "[c]\nno equals sign\n");
    ASSERT_EQ(fd, open(c.c_str(), O_RDONLY | O_CLOEXEC));
    ZIRKCSzList *names = ZIRKCSzListAlloc(16);
    EXPECT_EQ(-1, ZIRKCFileEnumSection(via.c_str(), &names));
    ZIRKCSzListFree(names);
    EXPECT_EQ(0x0B00, ZIRKCErrGet());
    // The log line as the parser made it (the tests hold their own copy of the stand-in).
    int code = 0;
    EXPECT_EQ(nullptr, kova::plat::loadSectioned(via.c_str(), &code));
    EXPECT_EQ(0x0B00, code);
    const kova::plat::LastParseError last = kova::plat::lastParseError();
    EXPECT_EQ(c, last.path);
    EXPECT_EQ("Malformed file " + c +
                  " at line 2: line is neither a section header, a key=value pair nor a comment",
              last.message);
    close(fd);
}

TEST_F(PlatformTest, OneFileReadByManyNamesIsParsedOnceAndKeptOnce)
{
    // A load names the file it holds open by its descriptor, which need not have the same
    // number each time: a read through a descriptor uses the parsed form of that file in
    // that state whatever name it was read by, the cache keeps one parsed form of the file,
    // not one per name, and a change of the file is seen under every name. (Asked of the
    // tests' own copy of the stand-in's reader.)
    const std::string file = write("names.conf", "[a]\nk=1\n");
    kova::plat::invalidateCache(nullptr);
    int code = 0;
    const auto first = kova::plat::loadSectioned(file.c_str(), &code);
    ASSERT_NE(nullptr, first);
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) {
        fds.push_back(open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
        const std::string via = "/proc/self/fd/" + std::to_string(fds.back());
        EXPECT_EQ(first.get(), kova::plat::loadSectioned(via.c_str(), &code).get());
        EXPECT_EQ(1u, kova::plat::cachedParses());
    }
    // By the path again (a path is never served what another name read): the same sections,
    // still one parsed form kept.
    const auto byPath = kova::plat::loadSectioned(file.c_str(), &code);
    ASSERT_NE(nullptr, byPath);
    EXPECT_EQ(first->toData(), byPath->toData());
    EXPECT_EQ(1u, kova::plat::cachedParses());
    // Changed: read again under any name, and still kept once.
    {
        const int w = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_EQ(4, ::write(w, "[b]\n", 4));
        close(w);
    }
    const std::string via = "/proc/self/fd/" + std::to_string(fds[3]);
    const auto changed = kova::plat::loadSectioned(via.c_str(), &code);
    ASSERT_NE(nullptr, changed);
    EXPECT_EQ(2u, changed->size());
    EXPECT_EQ(1u, kova::plat::cachedParses());
    EXPECT_EQ(2u, kova::plat::loadSectioned(file.c_str(), &code)->size());
    EXPECT_EQ(1u, kova::plat::cachedParses());
    for (int fd : fds)
        close(fd);
}
