// SPDX-License-Identifier: Apache-2.0
// The user field of a CIFS mount, as the library writes it from an account and as the
// appliance's mount program splits it again: every field the library writes for an account
// it accepts is one the program takes, to the same account and domain.
#include <string>

#include <gtest/gtest.h>

#include "base/cifs_user.h"

namespace {

TEST(CifsUserTest, WhatTheLibraryWritesTheProgramSplitsBack)
{
    const struct {
        const char *account;
        const char *field;
        int split;
        const char *domain;
        const char *name;
    } cases[] = {
        {"alice", "WORKGROUP\\alice", 1, "WORKGROUP", "alice"},
        {"CORP\\carol", "CORP\\carol", 1, "CORP", "carol"},
        {"bob@CORP.EXAMPLE", "bob@CORP.EXAMPLE", 0, "", ""}, // a realm goes as it is
        {"CORP\\bob@x", "CORP\\bob@x", 1, "CORP", "bob@x"},
        {"\\carol", "\\carol", -1, "", ""}, // no domain
        {"CORP\\", "CORP\\", -1, "", ""},   // no name
        {"A\\B\\c", "A\\B\\c", -1, "", ""}, // a second backslash
    };
    for (const auto &c : cases) {
        const std::string field = kova::cifsUserField(c.account);
        EXPECT_EQ(c.field, field) << c.account;
        std::string domain, name;
        EXPECT_EQ(c.split, kova::splitCifsUser(field, domain, name)) << field;
        EXPECT_EQ(c.domain, domain) << field;
        EXPECT_EQ(c.name, name) << field;
    }
}

} // namespace
