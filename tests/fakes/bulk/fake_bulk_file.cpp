// SPDX-License-Identifier: Apache-2.0
// The two optional sectioned-file calls of the fake platform (reading every section in one
// pass, appending many in one write). Linked into the unit tests that run with a platform
// that offers them, left out of the ones that run with a platform that lacks them, where
// the library's weak references stay null and it takes the per-section calls. Recorded and
// failure-checked like every other call, then answered by the stand-in's own internals.
#include "fake_state.h"

#include "impl/sectfile.h"
#include "kova_platform.h"

using fake::detail::arg;
using fake::detail::enter;
using fake::detail::mapped;
using fake::detail::setError;

extern "C" int ZIRKCFileGetAllSections(const char *path, ZIRKCFileSectionFn fn, void *ctx)
{
    if (enter("ZIRKCFileGetAllSections", {arg(path)}))
        return -1;
    if (!path || !fn) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    bool stopped = false;
    const int rc = kova::plat::getAllSections(mapped(path).c_str(), fn, ctx, &stopped);
    if (stopped)
        return -1; // the code fn recorded stays
    if (rc < 0) {
        setError(-rc);
        return -1;
    }
    return rc;
}

extern "C" int ZIRKCFileAddSections(const char *path, int count, const char *const *names,
                                    const ZIRKCSzHash *const *tables, int flags)
{
    std::vector<std::string> args{arg(path), std::to_string(count)};
    for (int i = 0; names && i < count; ++i)
        args.push_back(arg(names[i]));
    args.push_back(std::to_string(flags));
    if (enter("ZIRKCFileAddSections", std::move(args)))
        return -1;
    if (!path || count < 0) {
        setError(ZIRKC_ERR_BAD_ARG);
        return -1;
    }
    const int rc =
        kova::plat::addSections(mapped(path).c_str(), static_cast<size_t>(count), names, tables);
    if (rc < 0) {
        setError(-rc);
        return -1;
    }
    return 0;
}
