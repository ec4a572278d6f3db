// SPDX-License-Identifier: Apache-2.0
// The configuration in memory: loading with its default settings, saving through a new
// temporary file, the section list and its lookups, the general settings, and counting the
// mounted entries of a kind with one read of the mount table.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "conf_keys.h"
#include "file_text.h"
#include "isorecord.h"
#include "kova_platform.h"
#include "mount_conf.h"
#include "section.h"

namespace {

using testsupport::readFile;

using testsupport::namesIn;

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string tempNameOf(const std::string &path)
{
    return path + "." + std::to_string(getpid());
}

using testsupport::listedKeys;

// A listed entry with a key, a type and any further pairs.
Section *entry(const std::string &key, const char *type,
               const std::vector<std::pair<std::string, std::string>> &more = {})
{
    Section *s = new Section();
    EXPECT_EQ(0, s->initSection(key.c_str()));
    EXPECT_EQ(0, s->setMountPoint(key.c_str()));
    if (type) {
        EXPECT_EQ(0, s->setAttr("type", type));
    }
    for (const auto &kv : more) {
        EXPECT_EQ(0, s->setAttr(kv.first.c_str(), kv.second.c_str()));
    }
    return s;
}

class ConfFileTest : public fake::Test {
protected:
    fake::TempDir tmp;
    std::string conf = tmp.file("mount.conf");
};

// ---- loading -----------------------------------------------------------------------

struct LoadCase {
    const char *name;
    const char *content; // null: no file
    std::vector<std::string> keys;
    const char *isoAdminOnly;    // null: absent
    const char *remoteAdminOnly; // null: absent
};

class ConfLoad : public ConfFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ConfLoad, LoadsEntriesAndFillsDefaultsOnlyForANewGeneralSection)
{
    const LoadCase &c = GetParam();
    if (c.content)
        tmp.write("mount.conf", c.content);
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    EXPECT_EQ(c.keys, listedKeys(cf));
    const char *iso = cf.getGeneral("iso admin only", nullptr);
    const char *remote = cf.getGeneral("remote admin only", nullptr);
    EXPECT_STREQ(c.isoAdminOnly, iso);
    EXPECT_STREQ(c.remoteAdminOnly, remote);
    EXPECT_TRUE(fake::logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfLoad,
    ::testing::Values(
        LoadCase{"MissingFile", nullptr, {}, "yes", "yes"},
        LoadCase{"EmptyFile", "", {}, "yes", "yes"},
        LoadCase{"OnlyGeneralKeepsItsSettings", "[general]\nother=1\n", {}, nullptr, nullptr},
        LoadCase{"EntriesWithoutGeneral",
                 "[/v/a]\nmount point=/v/a\ntype=iso\n[/v/b]\nmount point=/v/b\n",
                 {"/v/a", "/v/b"},
                 "no",
                 "no"},
        LoadCase{"CapitalGeneralIsAnEntry",
                 "[General]\niso admin only=no\n[general]\nremote admin only=no\n",
                 {"(none)"},
                 nullptr,
                 "no"},
        LoadCase{"GeneralAfterEntriesIsStillGeneral",
                 "[/v/a]\nmount point=/v/a\n[general]\niso admin only=YES\n",
                 {"/v/a"},
                 "YES",
                 nullptr}),
    [](const ::testing::TestParamInfo<LoadCase> &p) { return std::string(p.param.name); });

// A load that fails keeps nothing of what it read, and its Conf refuses to save: a part of
// the file, or none of it, must never replace the whole.
TEST_F(ConfFileTest, AFailedLoadHoldsNothingAndRefusesToSave)
{
    const std::string twoEntries = "[/v/a]\nmount point=/v/a\n[/v/b]\nmount point=/v/b\n";
    struct Case {
        const char *what;
        std::string content;
        std::function<void()> arrange;
        int code;
    };
    std::vector<Case> cases = {
        {"malformed", "not a section line\n", [] {}, ZIRKC_ERR_FORMAT},
        // A platform that calls every failure "missing": the file is there, so it is not.
        {"present file said to be missing", twoEntries,
         [] { fake::failCall(fake::sectionListCall(), ZIRKC_ERR_OPEN); }, ZIRKC_ERR_OPEN},
        // Every open fails, the library's own and the platform's.
        {"no descriptor left", twoEntries, [] { fake::failCall("open", EMFILE, 1, 100); },
         ZIRKC_ERR_IO},
        {"may not be read", twoEntries, [] { fake::failCall("open", EACCES, 1, 100); },
         ZIRKC_ERR_DENIED},
    };
    if (fake::offersBulkFileCalls()) {
        // Read in one pass, the file is read whole or not at all.
        cases.push_back({"one-pass read fails", twoEntries,
                         [] { fake::failCall("ZIRKCFileGetAllSections", ZIRKC_ERR_IO); },
                         ZIRKC_ERR_IO});
    } else {
        cases.push_back({"second section unreadable", twoEntries,
                         [] { fake::failCall("ZIRKCFileGetSection", ZIRKC_ERR_IO, 2); },
                         ZIRKC_ERR_IO});
        cases.push_back({"no list", twoEntries,
                         [] { fake::failCall("ZIRKCSzListAlloc", ZIRKC_ERR_NO_MEMORY); },
                         ZIRKC_ERR_NO_MEMORY});
        cases.push_back(
            {"a second general section unreadable", "[general]\nx=1\n[/v/a]\n[general]\ny=2\n",
             [] { fake::failCall("ZIRKCFileGetSection", ZIRKC_ERR_IO, 2); }, ZIRKC_ERR_IO});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        tmp.write("mount.conf", c.content);
        c.arrange();
        Conf cf;
        ZIRKCErrSet(0);
        EXPECT_EQ(-1, cf.init(conf.c_str()));
        EXPECT_EQ(c.code, ZIRKCErrGet());
        EXPECT_TRUE(listedKeys(cf).empty());
        EXPECT_EQ(nullptr, cf.getGeneral("iso admin only", nullptr));
        EXPECT_TRUE(fake::logged("Fail to load " + conf));

        ZIRKCErrSet(0);
        EXPECT_EQ(-1, cf.dumpToFile(conf.c_str()));
        EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
        EXPECT_EQ(c.content, readFile(conf));
        EXPECT_FALSE(exists(tempNameOf(conf)));
    }
}

// A hand-edited file that gives one name to two sections: the later one is the entry (or
// the general section), the earlier is logged with the file and its line, and a save
// writes the name once.
TEST_F(ConfFileTest, ARepeatedSectionIsReadOnceAsTheLaterOne)
{
    tmp.write("mount.conf", "[general]\n"
                            "iso admin only=yes\n"
                            "[/v/s/a]\n"
                            "mount point=/v/s/a\n"
                            "actor=first\n"
                            "[/v/s/b]\n"
                            "mount point=/v/s/b\n"
                            "# edited by hand\n"
                            "[general]\n"
                            "iso admin only=no\n"
                            "[/v/s/a]\n"
                            "mount point=/v/s/a\n"
                            "actor=second\n");
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/v/s/b", "/v/s/a"}), listedKeys(cf));
    EXPECT_STREQ("second", cf.getSection("/v/s/a")->getAttr("actor"));
    EXPECT_STREQ("no", cf.getGeneral("iso admin only", nullptr));
    EXPECT_TRUE(fake::logged(conf + ":1: the section [general] is given again at line 9"));
    EXPECT_TRUE(fake::logged(conf + ":3: the section [/v/s/a] is given again at line 11"));

    ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
    ZIRKCSzList *names = ZIRKCSzListAlloc(4);
    ASSERT_EQ(3, ZIRKCFileEnumSection(conf.c_str(), &names));
    EXPECT_STREQ("general", ZIRKCSzListGet(names, 0));
    EXPECT_STREQ("/v/s/b", ZIRKCSzListGet(names, 1));
    EXPECT_STREQ("/v/s/a", ZIRKCSzListGet(names, 2));
    ZIRKCSzListFree(names);
}

// The number of descriptors this process has open.
size_t openDescriptors()
{
    size_t n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr)
        ++n;
    if (dir != nullptr)
        closedir(dir);
    return n;
}

TEST_F(ConfFileTest, ALoadReadsTheFileItOpenedThroughItsDescriptor)
{
    // Every call of the load names the file opened for it, by its descriptor, so all of
    // them read that one file; nothing stays open after the load.
    tmp.write("mount.conf", "[general]\nx=1\n[/v/a]\nmount point=/v/a\n[/v/b]\nmount point=/v/b\n");
    const size_t before = openDescriptors();
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    EXPECT_EQ(before, openDescriptors());
    EXPECT_EQ((std::vector<std::string>{"/v/a", "/v/b"}), listedKeys(cf));
    std::vector<std::vector<std::string>> reads = fake::callArgs(fake::sectionListCall());
    if (!fake::offersBulkFileCalls()) {
        const auto fetches = fake::callArgs("ZIRKCFileGetSection");
        EXPECT_EQ(3u, fetches.size());
        reads.insert(reads.end(), fetches.begin(), fetches.end());
    }
    ASSERT_FALSE(reads.empty());
    for (const auto &args : reads) {
        EXPECT_EQ(0u, args.at(0).rfind("/proc/self/fd/", 0)) << args.at(0);
        EXPECT_EQ(reads[0][0], args.at(0));
    }
    // A file that cannot be opened here is named by its path, and the platform says why.
    fake::reset();
    fake::failCall("open", EACCES, 1, 100);
    Conf refused;
    EXPECT_EQ(-1, refused.init(conf.c_str()));
    EXPECT_EQ(ZIRKC_ERR_DENIED, ZIRKCErrGet());
    EXPECT_EQ(conf, fake::callArgs(fake::sectionListCall()).at(0).at(0));
}

TEST_F(ConfFileTest, AFailedDefaultIsLoggedAndTheLoadStillSucceeds)
{
    // The first store of the new general section fails; the second is not attempted.
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    Conf cf;
    EXPECT_EQ(0, cf.init(conf.c_str()));
    EXPECT_TRUE(fake::logged("setPrivilege(everyone) fail"));
    EXPECT_EQ(nullptr, cf.getGeneral("iso admin only", nullptr));
    EXPECT_EQ(nullptr, cf.getGeneral("remote admin only", nullptr));
}

// ---- saving ------------------------------------------------------------------------

TEST_F(ConfFileTest, SaveWritesGeneralThenEntriesInOrderAndLoadsBack)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    ASSERT_EQ(0, cf.setGeneral("odd key", "a=b # c"));
    cf.addSection(entry("/v/share/b b", "iso", {{"source", "/v/x.iso"}}));
    cf.addSection(entry("/v/share/a]", "cifs", {{"charset", " utf8 "}}));
    ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
    EXPECT_FALSE(exists(tempNameOf(conf)));

    struct stat st;
    ASSERT_EQ(0, stat(conf.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);

    Conf back;
    ASSERT_EQ(0, back.init(conf.c_str()));
    EXPECT_EQ((std::vector<std::string>{"/v/share/b b", "/v/share/a]"}), listedKeys(back));
    EXPECT_STREQ("a=b # c", back.getGeneral("odd key", nullptr));
    EXPECT_STREQ("yes", back.getGeneral("iso admin only", nullptr));
    EXPECT_STREQ(" utf8 ", back.getSection("/v/share/a]")->getAttr("charset"));
    EXPECT_STREQ("/v/x.iso", back.getSection("/v/share/b b")->getAttr("source"));

    // The general section is written first, under its own name, and every section goes
    // through the descriptor of the new file, never through a name.
    // In one call of three sections, or in three calls.
    const std::vector<std::vector<std::string>> adds = fake::callArgs(fake::sectionAppendCall());
    if (fake::offersBulkFileCalls()) {
        ASSERT_EQ(1u, adds.size());
        EXPECT_EQ(0u, adds[0][0].rfind("/proc/self/fd/", 0)) << adds[0][0];
        EXPECT_EQ((std::vector<std::string>{adds[0][0], "3", "general", "/v/share/b b",
                                            "/v/share/a]", "0"}),
                  adds[0]);
    } else {
        ASSERT_EQ(3u, adds.size());
        EXPECT_EQ(0u, adds[0][0].rfind("/proc/self/fd/", 0)) << adds[0][0];
        EXPECT_EQ(adds[0][0], adds[2][0]);
        EXPECT_EQ("general", adds[0][1]);
        EXPECT_EQ("/v/share/b b", adds[1][1]);
    }
    EXPECT_EQ(std::vector<std::string>{"mount.conf"}, namesIn(tmp.path()));
}

// Both ways of making the new content: an unnamed file, or where the file system has none
// a new named one. Either way the sections go through its descriptor, the saved file is
// the same, and a save that fails before the rename leaves nothing in the folder.
TEST_F(ConfFileTest, SaveWithAndWithoutUnnamedFiles)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "unnamed files refused" : "unnamed files");
        fake::reset();
        unlink(conf.c_str());
        fake::refuseUnnamedFiles(refused);
        Conf cf;
        ASSERT_EQ(0, cf.init(conf.c_str()));
        cf.addSection(entry("/v/s/a", "iso", {{"source", "/v/a.iso"}}));
        ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
        EXPECT_EQ("[general]\niso admin only=yes\nremote admin only=yes\n"
                  "[/v/s/a]\nmount point=/v/s/a\ntype=iso\nsource=/v/a.iso\n",
                  readFile(conf));
        for (const auto &add : fake::callArgs(fake::sectionAppendCall()))
            EXPECT_EQ(0u, add[0].rfind("/proc/self/fd/", 0)) << add[0];
        EXPECT_EQ(std::vector<std::string>{"mount.conf"}, namesIn(tmp.path()));

        // An append fails (the second, section by section): the old file stays, and
        // nothing is beside it.
        const std::string before = readFile(conf);
        cf.addSection(entry("/v/s/b", "iso"));
        fake::failCall(fake::sectionAppendCall(), ZIRKC_ERR_IO,
                       fake::offersBulkFileCalls() ? 1 : 2);
        EXPECT_EQ(-1, cf.dumpToFile(conf.c_str()));
        EXPECT_EQ(before, readFile(conf));
        EXPECT_EQ(std::vector<std::string>{"mount.conf"}, namesIn(tmp.path()));
    }
}

// The rename is the moment the new file takes the old one's place: a failure after it (the
// folder cannot be flushed) is logged, and the save reports what happened, success.
TEST_F(ConfFileTest, AFailedFolderFlushAfterTheRenameIsLoggedAndTheSaveSucceeds)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    cf.addSection(entry("/v/s/a", "iso"));
    fake::failCall("fsync", EIO, 2); // the first flushes the content, the second the folder
    ZIRKCErrSet(0);
    EXPECT_EQ(0, cf.dumpToFile(conf.c_str()));
    EXPECT_TRUE(fake::logged("Fail to flush the folder " + tmp.path()));
    Conf back;
    ASSERT_EQ(0, back.init(conf.c_str()));
    EXPECT_EQ(std::vector<std::string>{"/v/s/a"}, listedKeys(back));
    EXPECT_EQ(std::vector<std::string>{"mount.conf"}, namesIn(tmp.path()));
}

// A save removes what killed saves left, "<path>.<pid>" of a process that no longer
// exists, and nothing else: not the file of a live process (it may be saving right now),
// not another name, not a folder.
TEST_F(ConfFileTest, ASaveRemovesTemporaryFilesOfProcessesThatAreGone)
{
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(gone, waitpid(gone, nullptr, 0));
    const std::string dead = "mount.conf." + std::to_string(gone);
    const std::string live = "mount.conf." + std::to_string(getppid());
    tmp.write(dead, "[stale]\n");
    tmp.write(live, "[in progress]\n");
    tmp.write("mount.conf.lock", "");
    tmp.write("mount.conf.0" + std::to_string(gone), "");
    tmp.write("other.conf." + std::to_string(gone), "");
    tmp.mkdir("mount.conf.999999999");
    ASSERT_EQ(ESRCH, kill(999999999, 0) == 0 ? 0 : errno);

    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
    std::vector<std::string> left = namesIn(tmp.path());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"mount.conf",
                                         live,
                                         "mount.conf.lock",
                                         "mount.conf.0" + std::to_string(gone),
                                         "other.conf." + std::to_string(gone),
                                         "mount.conf.999999999"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, left);
    EXPECT_TRUE(fake::logged("Removed " + tmp.path() + "/" + dead));
}

TEST_F(ConfFileTest, SavingAnEmptyListWritesOnlyGeneral)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
    ZIRKCSzList *names = ZIRKCSzListAlloc(4);
    ASSERT_EQ(1, ZIRKCFileEnumSection(conf.c_str(), &names));
    EXPECT_STREQ("general", ZIRKCSzListGet(names, 0));
    ZIRKCSzListFree(names);
}

TEST_F(ConfFileTest, AnEntryWithoutMountPointKeepsItsNameAndANamelessOneIsLeftOut)
{
    tmp.write("mount.conf", "[hand made]\nsource=/x\n");
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    Section *nameless = new Section();
    ASSERT_EQ(0, nameless->initSection(""));
    ASSERT_EQ(0, nameless->setAttr("source", "/y"));
    cf.addSection(nameless);
    ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
    const std::string text = readFile(conf);
    EXPECT_NE(std::string::npos, text.find("[hand made]"));
    EXPECT_EQ(std::string::npos, text.find("/y"));
}

TEST_F(ConfFileTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile)
{
    const std::string old = "[general]\niso admin only=no\n";
    struct Case {
        const char *what;
        std::function<void()> arrange;
        const char *message;
    };
    const std::vector<Case> perSection = {
        {"general append", [] { fake::failCall("ZIRKCFileAddSection", ZIRKC_ERR_IO, 1); },
         "Fail to ZIRKCFileAddSection("},
        {"entry append", [] { fake::failCall("ZIRKCFileAddSection", ZIRKC_ERR_IO, 2); },
         "Fail to ZIRKCFileAddSection("},
    };
    const std::vector<Case> inOneWrite = {
        {"append of all sections", [] { fake::failCall("ZIRKCFileAddSections", ZIRKC_ERR_IO, 1); },
         "Fail to ZIRKCFileAddSections("},
    };
    const std::vector<Case> &cases = fake::offersBulkFileCalls() ? inOneWrite : perSection;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        tmp.write("mount.conf", old);
        Conf cf;
        ASSERT_EQ(0, cf.init(conf.c_str()));
        cf.addSection(entry("/v/s/a", "iso"));
        cf.addSection(entry("/v/s/b", "iso"));
        c.arrange();
        EXPECT_EQ(-1, cf.dumpToFile(conf.c_str()));
        EXPECT_EQ(old, readFile(conf));
        EXPECT_FALSE(exists(tempNameOf(conf)));
        EXPECT_TRUE(fake::logged(c.message));
        // The message names the file being saved, not the temporary one.
        EXPECT_TRUE(fake::logged("(" + conf + ", "));
        // Nothing after the failing append is attempted.
        EXPECT_EQ(fake::callCount(fake::sectionAppendCall()),
                  std::string(c.what) == "entry append" ? 2 : 1);
    }
}

TEST_F(ConfFileTest, AFailedRenameIsLoggedAndRemovesTheTemporaryFile)
{
    // A folder under the path: the rename cannot replace it.
    const std::string target = tmp.mkdir("occupied");
    tmp.write("occupied/keep", "x");
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    EXPECT_EQ(-1, cf.dumpToFile(target.c_str()));
    EXPECT_TRUE(fake::logged("rename " + tempNameOf(target) + " " + target + " failed"));
    EXPECT_FALSE(exists(tempNameOf(target)));
    EXPECT_EQ("x", readFile(target + "/keep"));
}

TEST_F(ConfFileTest, ALeftoverTemporaryFileIsReplacedNotReused)
{
    // A longer stale file and a link to another file at the temporary name, with unnamed
    // files and without.
    const std::string victim = tmp.write("victim", "precious\n");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fake::refuseUnnamedFiles(round >= 2);
        if (round % 2 == 0)
            tmp.write("mount.conf." + std::to_string(getpid()),
                      "[stale]\nkey=" + std::string(5000, 'x') + "\n");
        else
            ASSERT_EQ(0, symlink(victim.c_str(), tempNameOf(conf).c_str()));
        Conf cf;
        ASSERT_EQ(0, cf.init(tmp.file("none").c_str()));
        cf.addSection(entry("/v/s/a", "iso"));
        ASSERT_EQ(0, cf.dumpToFile(conf.c_str()));
        EXPECT_EQ("precious\n", readFile(victim));
        Conf back;
        ASSERT_EQ(0, back.init(conf.c_str()));
        EXPECT_EQ(std::vector<std::string>{"/v/s/a"}, listedKeys(back));
        EXPECT_EQ(nullptr, back.getSection("stale"));
        EXPECT_EQ(std::string::npos, readFile(conf).find("xxxx"));
        EXPECT_FALSE(exists(tempNameOf(conf)));
    }
}

TEST_F(ConfFileTest, SaveArgumentErrors)
{
    Conf loaded;
    ASSERT_EQ(0, loaded.init(conf.c_str()));

    ZIRKCErrSet(0);
    EXPECT_EQ(-1, loaded.dumpToFile(nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    EXPECT_TRUE(fake::logged("Invaild Argument (__null != szFilename)=[0]"));

    // A path whose temporary name does not fit is refused, not cut to another name: 4095
    // characters leave no room for ".<pid>" whatever the process id.
    const std::string longPath = tmp.path() + "/" + std::string(4094 - tmp.path().size(), 'p');
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, loaded.dumpToFile(longPath.c_str()));
    EXPECT_EQ(ZIRKC_ERR_BUFFER_SMALL, ZIRKCErrGet());
    EXPECT_EQ(0, fake::callCount(fake::sectionAppendCall()));

    // Not loaded: no general section, nothing written, no temporary file.
    Conf empty;
    EXPECT_EQ(-1, empty.dumpToFile(conf.c_str()));
    EXPECT_FALSE(exists(conf));
    EXPECT_FALSE(exists(tempNameOf(conf)));

    // A folder that does not exist.
    EXPECT_EQ(-1, loaded.dumpToFile(tmp.file("no/such/mount.conf").c_str()));
}

// ---- general settings and the list -------------------------------------------------

TEST_F(ConfFileTest, GeneralSettings)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    EXPECT_STREQ("no", cf.getGeneral("absent", "no"));
    EXPECT_EQ(nullptr, cf.getGeneral("absent", nullptr));
    ASSERT_EQ(0, cf.setGeneral("k", ""));
    EXPECT_STREQ("", cf.getGeneral("k", "fallback"));

    ZIRKCErrSet(0);
    EXPECT_EQ(nullptr, cf.getGeneral(nullptr, "x"));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, cf.setGeneral(nullptr, "v"));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());
    ZIRKCErrSet(0);
    EXPECT_EQ(-1, cf.setGeneral("k", nullptr));
    EXPECT_EQ(ZIRKC_ERR_BAD_ARG, ZIRKCErrGet());

    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(-1, cf.setGeneral("k", "v"));

    Conf unloaded;
    EXPECT_STREQ("fb", unloaded.getGeneral("k", "fb"));
    EXPECT_EQ(-1, unloaded.setGeneral("k", "v"));
}

TEST_F(ConfFileTest, LookupAndRemovalByKeyTakeTheFirstMatch)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    Section *first = entry("/v/s/a", "iso");
    cf.addSection(first);
    cf.addSection(entry("/v/s/b", "cifs"));
    cf.addSection(entry("/v/s/a", "cifs"));
    Section *keyless = new Section();
    ASSERT_EQ(0, keyless->initSection("/v/s/c"));
    cf.addSection(keyless);

    EXPECT_EQ(first, cf.getSection("/v/s/a"));
    EXPECT_EQ(nullptr, cf.getSection("/v/s/c")) << "a section without a key matches nothing";
    EXPECT_EQ(nullptr, cf.getSection("/v/s/a/"));

    EXPECT_EQ(0, cf.rmSection(std::string("/v/s/x")));
    EXPECT_EQ(4u, listedKeys(cf).size());
    EXPECT_EQ(0, cf.rmSection(std::string("/v/s/a")));
    EXPECT_EQ((std::vector<std::string>{"/v/s/b", "/v/s/a", "(none)"}), listedKeys(cf));
    EXPECT_EQ(MOUNT_TYPE_CIFS, cf.getSection("/v/s/a")->getType());
}

TEST_F(ConfFileTest, StoringARecordReplacesItsKeyAndMovesItToTheEnd)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    cf.addSection(entry("/v/s/a", "iso", {{"status", "connected"}}));
    cf.addSection(entry("/v/s/b", "iso"));

    Section stored;
    ASSERT_EQ(0, stored.initSection("/v/s/a"));
    ASSERT_EQ(0, stored.setMountPoint("/v/s/a"));
    ASSERT_EQ(0, stored.setAttr("source", "/v/new.iso"));
    ISORecord rec;
    ASSERT_EQ(0, rec.init(&stored));
    ASSERT_EQ(0, cf.addSection(&rec));

    EXPECT_EQ((std::vector<std::string>{"/v/s/b", "/v/s/a"}), listedKeys(cf));
    const Section *copy = cf.getSection("/v/s/a");
    EXPECT_NE(rec.getSection(), copy);
    EXPECT_STREQ("/v/new.iso", copy->getAttr("source"));
    EXPECT_EQ(nullptr, copy->getAttr("status")) << "the old section's keys are gone";
    EXPECT_STREQ("/v/s/a", copy->getSecName());

    // A failing copy: -1, nothing new listed, the old one already gone.
    fake::failCall("ZIRKCSzHashSetValue", ZIRKC_ERR_NO_MEMORY);
    EXPECT_EQ(-1, cf.addSection(&rec));
    EXPECT_EQ(std::vector<std::string>{"/v/s/b"}, listedKeys(cf));
}

TEST_F(ConfFileTest, RemovalByTypeMatchesTheTypeExactly)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    cf.addSection(entry("/v/1", "cifs"));
    cf.addSection(entry("/v/2", "iso"));
    cf.addSection(entry("/v/3", "cifs"));
    cf.addSection(entry("/v/4", nullptr));
    cf.addSection(entry("/v/5", "nfs"));

    EXPECT_EQ(0, cf.rmSectionsByType(MOUNT_TYPE_ALL));
    EXPECT_EQ(0, cf.rmSectionsByType(MOUNT_TYPE_ALL_REMOTE));
    EXPECT_EQ(5u, listedKeys(cf).size());
    EXPECT_EQ(0, cf.rmSectionsByType(MOUNT_TYPE_CIFS));
    EXPECT_EQ((std::vector<std::string>{"/v/2", "/v/4", "/v/5"}), listedKeys(cf));
    EXPECT_EQ(0, cf.rmSectionsByType(MOUNT_TYPE_UNKNOWN));
    EXPECT_EQ((std::vector<std::string>{"/v/2", "/v/5"}), listedKeys(cf));
}

// ---- counting ----------------------------------------------------------------------

TEST_F(ConfFileTest, TypeCountReadsTheTableOnceAndComparesExactly)
{
    Conf cf;
    ASSERT_EQ(0, cf.init(conf.c_str()));
    cf.addSection(entry("/v/s/a", "iso"));
    cf.addSection(entry("/v/s/b", "iso"));
    cf.addSection(entry("/v/s/c", "iso"));
    cf.addSection(entry("/v/s/d", "cifs"));
    cf.addSection(entry("/v/s/e", "iso"));
    fake::setMountTable({{"/dev/loop0", "/v/s/a", "iso9660"},
                         {"/dev/loop1", "/v/s/b2", "iso9660"},
                         {"/dev/loop2", "/v/s", "ext4"},
                         {"//h/s", "/v/s/d", "cifs"},
                         {"/dev/loop3", "/v/s/e", "udf"}});

    const int before = fake::callCount("setmntent");
    EXPECT_EQ(2, cf.typeCount(MOUNT_TYPE_ISO));
    EXPECT_EQ(before + 1, fake::callCount("setmntent"));
    EXPECT_EQ(1, cf.typeCount(MOUNT_TYPE_CIFS));

    // The same answer as asking each entry.
    int perEntry = 0;
    for (auto it = cf.getSectionBegin(); it != cf.getSectionEnd(); ++it)
        perEntry += (*it)->getType() == MOUNT_TYPE_ISO && (*it)->isMounted();
    EXPECT_EQ(2, perEntry);

    // Two entries with one key, listed twice (stacked mounts): each entry counts once.
    cf.addSection(entry("/v/s/a", "iso"));
    fake::addMount({"/dev/loop4", "/v/s/a", "iso9660"});
    EXPECT_EQ(3, cf.typeCount(MOUNT_TYPE_ISO));

    EXPECT_EQ(0, cf.typeCount(MOUNT_TYPE_ALL));
    EXPECT_EQ(0, cf.typeCount(MOUNT_TYPE_ALL_REMOTE));
    EXPECT_EQ(0, cf.typeCount(MOUNT_TYPE_NFS));

    fake::setMountTableUnreadable();
    EXPECT_EQ(0, cf.typeCount(MOUNT_TYPE_ISO));

    Conf empty;
    ASSERT_EQ(0, empty.init(tmp.file("none").c_str()));
    EXPECT_EQ(0, empty.typeCount(MOUNT_TYPE_ISO));
}

} // namespace
