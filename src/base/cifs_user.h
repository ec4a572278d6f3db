// SPDX-License-Identifier: Apache-2.0
/* The user field of a CIFS mount ("user=" in its options): written by the library from an
 * entry's account and read by the appliance's mount program, which hands cifs-utils the
 * name and the domain apart. "DOMAIN\name" names the account `name` of the domain DOMAIN;
 * "name@REALM" and a plain name go to the server as they are. */
#ifndef KOVA_BASE_CIFS_USER_H
#define KOVA_BASE_CIFS_USER_H

#include <string>

namespace kova {

/* The domain of an account that names none. */
extern const char kCifsDefaultDomain[];

/* The user field for `account` (not null): the account as it is when it names its own
 * domain or realm (it holds a "\" or an "@"), else "<kCifsDefaultDomain>\<account>". */
std::string cifsUserField(const char *account);

/* Splits the user field "DOMAIN\name" at its backslash: 1 with `domain` and `name` set; 0
 * for a field without a backslash, which is used as it is (both left unchanged); -1 for a
 * field that is no DOMAIN\name (an empty domain or name, or a second backslash). */
int splitCifsUser(const std::string &field, std::string &domain, std::string &name);

} // namespace kova

#endif
