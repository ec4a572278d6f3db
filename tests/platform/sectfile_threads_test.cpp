// SPDX-License-Identifier: Apache-2.0
// The parse cache of sectioned files used from several threads at once: readers of one file
// while another thread appends to it, and readers of several files filling and dropping the
// cache side by side. Each reader must see whole sections in file order (the file as it was
// after some append, never half of one) and never another file's content. The
// ThreadSanitizer build runs this test to show that the cache's locking holds.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "impl/sectfile.h"
#include "platform_fixture.h"

using platformtest::PlatformTest;

namespace {

const int kReaders = 4;
const int kAppends = 40;

std::string sectionName(int i)
{
    return "s" + std::to_string(i);
}

// The names of every section of `file` in order; rc is the call's result.
std::vector<std::string> sectionNames(const std::string &file, int *rc)
{
    ZIRKCSzList *list = ZIRKCSzListAlloc(64);
    *rc = ZIRKCFileEnumSection(file.c_str(), &list);
    std::vector<std::string> out;
    for (int i = 0; i < list->iCount; ++i)
        out.emplace_back(ZIRKCSzListGet(list, i));
    ZIRKCSzListFree(list);
    return out;
}

// The value of `key` in the section `name` of `file`, "(none)" when the call fails.
std::string valueOf(const std::string &file, const std::string &name, const char *key)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(64);
    const int rc = ZIRKCFileGetSection(file.c_str(), name.c_str(), &hash);
    const char *v = rc >= 0 ? ZIRKCSzHashGetValue(hash, key) : nullptr;
    std::string out = v ? v : "(none)";
    ZIRKCSzHashFree(hash);
    return out;
}

int appendSection(const std::string &file, const std::string &name, const std::string &value)
{
    ZIRKCSzHash *hash = ZIRKCSzHashAlloc(64);
    int rc = ZIRKCSzHashSetValue(&hash, "value", value.c_str());
    if (rc == 0)
        rc = ZIRKCFileAddSection(file.c_str(), name.c_str(), hash, 0);
    ZIRKCSzHashFree(hash);
    return rc;
}

} // namespace

TEST_F(PlatformTest, ReadersOfAFileBeingAppendedToSeeWholeSectionsInOrder)
{
    const std::string file = path("grow.conf");
    ASSERT_EQ(0, appendSection(file, sectionName(0), "v0"));

    std::atomic<bool> done{false};
    std::atomic<int> faults{0};
    std::atomic<int> reading{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            for (bool first = true; !done.load(); first = false) {
                int rc = 0;
                const std::vector<std::string> seen = sectionNames(file, &rc);
                if (rc < 1 || static_cast<size_t>(rc) != seen.size())
                    ++faults;
                for (size_t i = 0; i < seen.size(); ++i)
                    if (seen[i] != sectionName(static_cast<int>(i)))
                        ++faults;
                // A section once listed stays readable with its own value.
                const std::string last = seen.empty() ? sectionName(0) : seen.back();
                if (valueOf(file, last, "value") != "v" + last.substr(1))
                    ++faults;
                if (first)
                    ++reading;
            }
        });
    // The appends start once every reader is under way, so that they overlap.
    while (reading.load() < kReaders)
        std::this_thread::yield();
    for (int i = 1; i <= kAppends; ++i)
        EXPECT_EQ(0, appendSection(file, sectionName(i), "v" + std::to_string(i)));
    done = true;
    for (std::thread &t : readers)
        t.join();

    EXPECT_EQ(0, faults.load());
    int rc = 0;
    EXPECT_EQ(static_cast<size_t>(kAppends + 1), sectionNames(file, &rc).size());
}

TEST_F(PlatformTest, ReadersOfSeveralFilesNeverSeeAnotherFilesContent)
{
    std::vector<std::string> files;
    for (int f = 0; f < kReaders; ++f) {
        files.push_back(
            write("f" + std::to_string(f) + ".conf", "[only]\nvalue=" + std::to_string(f) + "\n"));
    }

    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const int f = (t + round) % kReaders;
                if (valueOf(files[static_cast<size_t>(f)], "only", "value") != std::to_string(f))
                    ++faults;
                // One thread keeps dropping the cache under the others' feet.
                if (t == 0 && round % 10 == 0)
                    kova::plat::invalidateCache(round % 20 == 0 ? nullptr : files[1].c_str());
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(0, faults.load());
}
