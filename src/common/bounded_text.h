// SPDX-License-Identifier: Apache-2.0
/* Formatting into the library's fixed-size buffers without ever cutting a text. */
#ifndef KOVAMOUNT_COMMON_BOUNDED_TEXT_H
#define KOVAMOUNT_COMMON_BOUNDED_TEXT_H

#include <cstddef>

namespace kova {

/* Formats into the buffer of `size` bytes. A text that does not fit whole (with its
 * terminator) is refused, not cut: a cut path or device name could name something else.
 * 0, or -1 with 0x0100 recorded and the whole buffer cleared (no part of the text stays
 * behind to be used by mistake). A size of 0 always fails. */
int formatWhole(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

} // namespace kova

#endif
