// SPDX-License-Identifier: Apache-2.0
// The smallest concrete record kind for tests of the base class: mounting, unmounting and
// the limit test do nothing and succeed, and the section is open to the test.
#ifndef KOVA_TESTS_PLAIN_RECORD_H
#define KOVA_TESTS_PLAIN_RECORD_H

#include "record.h"
#include "section.h"

namespace fake {

class PlainRecord : public Record {
public:
    int mount() override { return 0; }
    int umount() override { return 0; }
    int isReachLimit() override { return 0; }
    Section &sec() { return section; }
};

} // namespace fake

#endif
