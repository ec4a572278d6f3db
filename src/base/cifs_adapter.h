// SPDX-License-Identifier: Apache-2.0
/* What the library and the appliance's CIFS mount program (packaging/appliance/mount_cifs)
 * agree on: the program's exit statuses, which tell the causes of a failed mount apart, and
 * the platform setting that bounds one run of it, with its default. The watcher reads the
 * same setting for the time one of its tries may take. */
#ifndef KOVA_BASE_CIFS_ADAPTER_H
#define KOVA_BASE_CIFS_ADAPTER_H

namespace kova {
namespace cifsstatus {

constexpr int kMounted = 0;
constexpr int kUnreachable = 6;  /* the server does not answer or cannot be reached */
constexpr int kLogin = 13;       /* the server refused the login */
constexpr int kArgument = 22;    /* the program refused its arguments */
constexpr int kFailed = 32;      /* any other failure (mount(8)'s "mount failure") */
constexpr int kNoShare = 33;     /* the server has no such share, or the share no such folder */
constexpr int kShareDenied = 34; /* the login worked, the share refused the user */
constexpr int kProtocol = 35;    /* the server does not speak the protocol asked */

} // namespace cifsstatus

/* The setting that bounds one run of the remote mount program, in seconds, and its default. */
constexpr char kRemoteMountTimeoutKey[] = "remote mount timeout";
constexpr long kRemoteMountTimeoutSec = 20;

} // namespace kova

#endif
