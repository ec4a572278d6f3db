// SPDX-License-Identifier: Apache-2.0
// A saved configuration is byte for byte what earlier versions of the library wrote for the
// same table (tests/platform/reference/saved.conf): files written by one version are read
// by the others and compared, diffed and edited by hand.
#include <gtest/gtest.h>

#include "mount_conf.h"
#include "record.h"
#include "reference/saved_table.h"
#include "section.h"
#include "system_support.h"

#ifndef KOVA_REFERENCE_DIR
#error "KOVA_REFERENCE_DIR names the folder of the reference files"
#endif

namespace {

TEST(SavedBytes, ASaveWritesTheReferenceBytesAndLoadsBackTheSameTable)
{
    systemtest::TempDir tmp("kovasaved");
    const std::string path = tmp.file("mount.conf");
    Conf conf;
    ASSERT_EQ(0, conf.init(path.c_str()));
    for (const auto &p : savedtable::general())
        ASSERT_EQ(0, conf.setGeneral(p.first.c_str(), p.second.c_str()));
    for (const savedtable::Entry &e : savedtable::entries()) {
        Section *s = new Section();
        ASSERT_EQ(0, s->initSection(e.name.c_str()));
        for (const auto &p : e.pairs)
            ASSERT_EQ(0, s->setAttr(p.first.c_str(), p.second.c_str()));
        conf.addSection(s);
    }
    ASSERT_EQ(0, conf.dumpToFile(path.c_str()));
    const std::string reference = systemtest::readFile(KOVA_REFERENCE_DIR "/saved.conf");
    ASSERT_FALSE(reference.empty());
    EXPECT_TRUE(systemtest::readFile(path) == reference) << "the saved file differs";

    Conf back;
    ASSERT_EQ(0, back.init(path.c_str()));
    const auto entries = savedtable::entries();
    size_t i = 0;
    for (auto it = back.getSectionBegin(); it != back.getSectionEnd(); ++it, ++i) {
        ASSERT_LT(i, entries.size());
        EXPECT_EQ(entries[i].name, (*it)->getSecName());
        for (const auto &p : entries[i].pairs)
            EXPECT_STREQ(p.second.c_str(), (*it)->getAttr(p.first.c_str())) << p.first;
    }
    EXPECT_EQ(entries.size(), i);
}

} // namespace
