// SPDX-License-Identifier: Apache-2.0
// Faulty configuration files and concurrent savers, with the real library and the real
// platform stand-in on real files:
// - a file that is empty, binary, cut off in the middle of a line, holds a 1 MiB line or
//   repeats a section: what init returns and what the Conf holds afterwards; a refused file
//   is left exactly as it was, and a save after the failed load refuses too (0x0D00);
// - two processes saving the same file at the same moment, and readers in a loop while
//   another process saves: the file is always there and always exactly one whole save.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_platform.h"
#include "conf_keys.h"
#include "mount_conf.h"
#include "section.h"
#include "system_support.h"

namespace {

using systemtest::readFile;
using systemtest::writeFile;

class TempDir : public testsupport::TempDir {
public:
    TempDir() : testsupport::TempDir("kovafault") {}
};

struct FileState {
    std::string bytes;
    ino_t inode = 0;
    struct timespec mtime {};
    bool operator==(const FileState &o) const
    {
        return bytes == o.bytes && inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileState stateOf(const std::string &path)
{
    FileState s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        s.inode = st.st_ino;
        s.mtime = st.st_mtim;
    }
    s.bytes = readFile(path);
    return s;
}

using testsupport::listedKeys;

std::string attr(const Conf &conf, size_t index, const char *key)
{
    auto it = conf.getSectionBegin();
    std::advance(it, static_cast<long>(index));
    const char *v = (*it)->getAttr(key);
    return v ? v : "(none)";
}

// ---- faulty files ------------------------------------------------------------------

const std::string kGood = "[general]\niso admin only=no\nremote admin only=yes\n"
                          "[/volume1/photo/a]\nmount point=/volume1/photo/a\ntype=iso\n"
                          "source=/volume1/video/a.iso\n";

std::string randomBytes(size_t n, unsigned seed, bool withNul)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char &c : out) {
        c = static_cast<char>(random() & 0xFF);
        if (!withNul && c == '\0')
            c = '\x01';
    }
    return out;
}

struct RefusedCase {
    const char *name;
    std::string content;
};

class RefusedFileTest : public ::testing::TestWithParam<RefusedCase> {};

// A file the reader refuses: init fails with the format code and holds no general section,
// the file keeps its bytes, inode and time, nothing new appears beside it, and a save of the
// failed load refuses instead of replacing the file with an empty configuration.
TEST_P(RefusedFileTest, InitFailsAndTheFileIsLeftAsItWas)
{
    TempDir dir;
    const std::string path = dir.file("mount.conf");
    writeFile(path, GetParam().content);
    const FileState before = stateOf(path);

    {
        Conf conf;
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, conf.init(path.c_str()));
        EXPECT_EQ(ZIRKC_ERR_FORMAT, ZIRKCErrGet());
        EXPECT_EQ(nullptr, conf.getGeneral("iso admin only", nullptr));
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, conf.dumpToFile(path.c_str()));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    }
    EXPECT_TRUE(stateOf(path) == before);
    EXPECT_EQ(std::vector<std::string>{"mount.conf"}, dir.names());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RefusedFileTest,
    ::testing::Values(
        RefusedCase{"BinaryWithNul", randomBytes(4096, 1, true)},
        RefusedCase{"BinaryWithoutNul", randomBytes(4096, 2, false)},
        RefusedCase{"NulInAValue", kGood + "actor=ad" + std::string(1, '\0') + "min\n"},
        RefusedCase{"CutInsideAHeader", kGood + "[/volume1/pho"},
        RefusedCase{"CutAfterABackslash", kGood + "source=\\\\server\\"},
        RefusedCase{"CutInsideAnEscape", kGood + "source=a\\x4"},
        RefusedCase{"MiBLineOfJunk", kGood + std::string(1 << 20, 'j') + "\n"},
        RefusedCase{"MiBHeaderWithoutEnd", kGood + "[" + std::string(1 << 20, 'h') + "\n"}),
    [](const ::testing::TestParamInfo<RefusedCase> &p) { return std::string(p.param.name); });

TEST(AcceptedFaultyFile, EmptyFileIsAnEmptyConfigurationWithDefaults)
{
    TempDir dir;
    const std::string path = dir.file("mount.conf");
    writeFile(path, "");
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    EXPECT_TRUE(listedKeys(conf).empty());
    EXPECT_STREQ("yes", conf.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ("yes", conf.getGeneral("remote admin only", nullptr));
    EXPECT_EQ("", readFile(path)); // loading never writes
}

TEST(AcceptedFaultyFile, CutInsideAValueKeepsWhatWasThere)
{
    TempDir dir;
    const std::string path = dir.file("mount.conf");
    writeFile(path, kGood + "[/volume1/photo/b]\nmount point=/volume1/photo/b\ntype=is");
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/volume1/photo/a", "/volume1/photo/b"}), listedKeys(conf));
    // The cut value is read as far as it goes: the entry's kind is not recognised.
    EXPECT_EQ("is", attr(conf, 1, "type"));
    EXPECT_EQ(MOUNT_TYPE_UNKNOWN, (*std::next(conf.getSectionBegin()))->getType());
}

TEST(AcceptedFaultyFile, MiBValueIsKeptWholeThroughASave)
{
    TempDir dir;
    const std::string path = dir.file("mount.conf");
    const std::string big(1 << 20, 'v');
    writeFile(path, kGood + "advance options=" + big + "\n");
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    ASSERT_EQ(1u, listedKeys(conf).size());
    EXPECT_EQ(big, attr(conf, 0, "advance options"));

    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    Conf again;
    ASSERT_EQ(0, again.init(path.c_str()));
    EXPECT_EQ(big, attr(again, 0, "advance options"));
}

// Section names may repeat in a hand-edited file. A name is one entry, the later of its
// sections (as the later of two values of one key counts), at the later one's place; the
// general section likewise. A save then writes each name once.
TEST(AcceptedFaultyFile, RepeatedSectionsAreReadOnceAsTheLaterOne)
{
    TempDir dir;
    const std::string path = dir.file("mount.conf");
    writeFile(path, "[general]\niso admin only=no\n"
                    "[/volume1/photo/a]\nmount point=/volume1/photo/a\ntype=iso\nactor=first\n"
                    "[general]\niso admin only=yes\n"
                    "[/volume1/photo/b]\nmount point=/volume1/photo/b\ntype=iso\n"
                    "[/volume1/photo/a]\nmount point=/volume1/photo/a\ntype=cifs\nactor=second\n");
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/volume1/photo/b", "/volume1/photo/a"}), listedKeys(conf));
    EXPECT_EQ("second", attr(conf, 1, "actor"));
    EXPECT_STREQ("yes", conf.getGeneral("iso admin only", nullptr));

    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    const std::string saved = readFile(path);
    EXPECT_EQ(saved.find("[/volume1/photo/a]"), saved.rfind("[/volume1/photo/a]"));
    EXPECT_EQ(saved.find("[general]"), saved.rfind("[general]"));
    EXPECT_EQ(std::string::npos, saved.find("first"));
}

// ---- concurrent savers and readers -------------------------------------------------

// A configuration of `entries` entries whose every value carries `tag`.
void fill(Conf &conf, const std::string &missing, int entries, const std::string &tag)
{
    ASSERT_EQ(0, conf.init(missing.c_str()));
    ASSERT_EQ(0, conf.setGeneral("tag", tag.c_str()));
    for (int i = 0; i < entries; ++i) {
        // The same keys in every configuration, so that only the values tell them apart.
        const std::string mp = "/volume1/share/entry/" + std::to_string(i);
        Section *s = new Section();
        ASSERT_EQ(0, s->initSection(mp.c_str()));
        ASSERT_EQ(0, s->setMountPoint(mp.c_str()));
        ASSERT_EQ(0, s->setAttr("type", "cifs"));
        ASSERT_EQ(0, s->setAttr("status", "connected"));
        ASSERT_EQ(0, s->setAttr("source", ("//fileserver/" + tag + "/data").c_str()));
        ASSERT_EQ(0, s->setAttr("actor", tag.c_str()));
        ASSERT_EQ(0, s->setAttr("advance options", ""));
        conf.addSection(s);
    }
}

// Runs body in a child process; the child's exit status is body's result.
template <class Body> pid_t spawn(Body body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int exitStatusOf(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class ConcurrentSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("mount.conf");
        fill(a, dir.file("none"), 1500, "aaaa");
        fill(b, dir.file("none"), 900, "bb");
        ASSERT_EQ(0, a.dumpToFile(dir.file("a.ref").c_str()));
        ASSERT_EQ(0, b.dumpToFile(dir.file("b.ref").c_str()));
        aBytes = readFile(dir.file("a.ref"));
        bBytes = readFile(dir.file("b.ref"));
        ASSERT_NE(aBytes, bBytes);
        ASSERT_EQ(0, a.dumpToFile(path.c_str()));
    }

    // A child that saves `conf` `rounds` times; 1 when a save fails.
    pid_t saver(const Conf &conf, int rounds)
    {
        return spawn([&conf, this, rounds] {
            for (int i = 0; i < rounds; ++i)
                if (conf.dumpToFile(path.c_str()) != 0)
                    return 1;
            return 0;
        });
    }

    TempDir dir;
    std::string path;
    Conf a, b;
    std::string aBytes, bBytes;
};

TEST_F(ConcurrentSaveTest, TwoSaversAtOnceLeaveOneWholeSave)
{
    for (int round = 0; round < 10; ++round) {
        const pid_t one = saver(a, 20);
        const pid_t two = saver(b, 20);
        ASSERT_EQ(0, exitStatusOf(one));
        ASSERT_EQ(0, exitStatusOf(two));
        const std::string now = readFile(path);
        ASSERT_TRUE(now == aBytes || now == bBytes) << "round " << round << ": " << now.size();
    }
    // Only the file and the two references: no temporary file is left.
    std::vector<std::string> names = dir.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.ref", "b.ref", "mount.conf"}), names);
}

// Loads of `path`, made while other processes save it, sorted by outcome.
struct LoadOutcomes {
    int whole = 0;  // one save's configuration: its tag, its number of entries, its values
    int failed = 0; // init returned -1
    int mixed = 0;  // init returned 0 with parts of both saves
    int torn = 0;   // an entry without its keys or with a value of neither save
};

// While two processes save in turn, readers see the file at every moment as one of the two
// saves: a byte reader compares the whole text, and a loading reader never gets a torn entry.
class ConcurrentLoadTest : public ConcurrentSaveTest {
protected:
    // Runs a byte reader and `loads` loads while both configurations are saved; the loads'
    // outcomes (counted in a child, handed back through a file).
    LoadOutcomes loadWhileSaving(int loads)
    {
        const pid_t one = saver(a, 150);
        const pid_t two = saver(b, 150);
        const pid_t bytesReader = spawn([this] {
            for (int i = 0; i < 400; ++i) {
                const std::string now = readFile(path);
                if (now != aBytes && now != bBytes)
                    return 1;
            }
            return 0;
        });
        const std::string out = dir.file("outcomes");
        const pid_t loader = spawn([this, loads, &out] {
            LoadOutcomes o;
            for (int i = 0; i < loads; ++i) {
                Conf conf;
                if (conf.init(path.c_str()) != 0) {
                    ++o.failed;
                    continue;
                }
                const char *t = conf.getGeneral("tag", nullptr);
                const std::string tag = t ? t : "";
                const std::vector<std::string> listed = listedKeys(conf);
                bool torn = false, mixed = listed.size() != (tag == "aaaa" ? 1500u : 900u);
                for (size_t j = 0; j < listed.size(); ++j) {
                    const std::string actor = attr(conf, j, "actor");
                    torn = torn || (actor != "aaaa" && actor != "bb") ||
                           attr(conf, j, "source") != "//fileserver/" + actor + "/data";
                    mixed = mixed || actor != tag;
                }
                ++(torn ? o.torn : mixed ? o.mixed : o.whole);
            }
            FILE *f = fopen(out.c_str(), "w");
            if (!f)
                return 1;
            fprintf(f, "%d %d %d %d\n", o.whole, o.failed, o.mixed, o.torn);
            return fclose(f) == 0 ? 0 : 1;
        });
        EXPECT_EQ(0, exitStatusOf(bytesReader)) << "a reader saw a text that is neither save";
        EXPECT_EQ(0, exitStatusOf(loader));
        EXPECT_EQ(0, exitStatusOf(one));
        EXPECT_EQ(0, exitStatusOf(two));
        LoadOutcomes o;
        std::istringstream(readFile(out)) >> o.whole >> o.failed >> o.mixed >> o.torn;
        unlink(out.c_str());
        RecordProperty("whole", o.whole);
        RecordProperty("failed", o.failed);
        RecordProperty("mixed", o.mixed);
        std::printf("loads while saving: %d whole, %d failed, %d mixed, %d torn\n", o.whole,
                    o.failed, o.mixed, o.torn);
        return o;
    }
};

TEST_F(ConcurrentLoadTest, ReadersNeverSeeAPartialFile)
{
    const LoadOutcomes o = loadWhileSaving(100);
    EXPECT_EQ(0, o.torn);
    EXPECT_EQ(100, o.whole + o.failed + o.mixed + o.torn);

    // Once the savers are done a load succeeds and holds the last save.
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    EXPECT_EQ(readFile(path) == aBytes ? 1500u : 900u, listedKeys(conf).size());
}

// A load lists the file's sections and then fetches each by name, and each fetch reads the
// file anew when it has changed: a save landing between them must not give a configuration
// made of parts of two saves (the general section of one, entries of the other), a state
// the file never held. The load notices the replaced file and reads it again.
TEST_F(ConcurrentLoadTest, ALoadHoldsOneWholeSave)
{
    const LoadOutcomes o = loadWhileSaving(100);
    EXPECT_EQ(0, o.mixed);
    EXPECT_EQ(0, o.torn);
}

} // namespace
