// SPDX-License-Identifier: Apache-2.0
/* What a child program wrote, made fit for the system log. */
#ifndef KOVAMOUNT_COMMON_PROGRAM_OUTPUT_H
#define KOVAMOUNT_COMMON_PROGRAM_OUTPUT_H

#include <cstddef>
#include <functional>
#include <string>

namespace kova {

/* Calls `visit` with each non-empty line of the output `out` (a buffer of `size` bytes,
 * terminated within it; at most 16 lines, each cut to 400 characters), with every copy of
 * `secret` (null for none) masked and control characters shown as "?", so that what a
 * program wrote can neither carry a password into the log nor forge log lines. The buffer
 * is changed; a caller whose output may hold a secret wipes it afterwards. */
void forEachOutputLine(char *out, size_t size, const char *secret,
                       const std::function<void(const char *line)> &visit);

/* The lines of forEachOutputLine joined into one text by " | " ("" for no output). */
std::string outputAsOneLine(char *out, size_t size, const char *secret);

} // namespace kova

#endif
