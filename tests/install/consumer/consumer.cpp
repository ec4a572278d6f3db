// SPDX-License-Identifier: Apache-2.0
// Uses an installed libkovamount as an outside program does: load a configuration, change
// a general setting, save it, load it again, and read a recorded error code.
#include <kovamount/kovamount.h>
#include <kovamount/zirkc_err.h>

#include <cstdio>
#include <cstring>

// Prints the failed step with the error code recorded last and returns 1, so main can end with
// "return fail(...)"; a wrong command line gives 2 instead.
static int fail(const char *what)
{
    fprintf(stderr, "consumer: %s [0x%04X]\n", what, ZIRKCErrGet());
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer CONFIG-FILE\n");
        return 2;
    }
    {
        // This object lives only in the inner block. It is gone before the second Conf loads the
        // file, so the value checked there has to come from the file.
        Conf conf;
        if (conf.init(argv[1]) < 0)
            return fail("cannot load a missing file as an empty configuration");
        if (conf.getSectionBegin() != conf.getSectionEnd())
            return fail("a missing file gave entries");
        if (conf.setGeneral("iso admin only", "no") < 0)
            return fail("setGeneral failed");
        if (conf.dumpToFile(argv[1]) < 0)
            return fail("dumpToFile failed");
    }
    Conf again;
    if (again.init(argv[1]) < 0)
        return fail("cannot load the saved file");
    // The null default tells a setting that is absent from one that was saved, and it must be
    // ruled out before strcmp.
    const char *iso = again.getGeneral("iso admin only", nullptr);
    if (!iso || strcmp(iso, "no") != 0)
        return fail("the saved setting did not come back");
    // Clears the code left by earlier calls, so a match below comes from the null key.
    ZIRKCErrSet(0);
    if (again.getGeneral(nullptr, "x") != nullptr || ZIRKCErrGet() != ZIRKC_ERR_BAD_ARG)
        return fail("a null key was not refused with 0x0D00");

    Section sec;
    if (sec.initSection("/volume1/photo/x") < 0 || sec.setAttr("type", "cifs") < 0 ||
        sec.getType() != MOUNT_TYPE_CIFS)
        return fail("a section did not keep its type");
    Record *rec = Conf::createRecord(&sec);
    if (!rec || !dynamic_cast<CIFSRecord *>(rec))
        return fail("createRecord did not make a CIFSRecord");
    delete rec;
    puts("consumer ok");
    return 0;
}
