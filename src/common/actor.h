// SPDX-License-Identifier: Apache-2.0
/* Who a mount is made for: the ids its files get and whether the actor is an administrator.
 * The record kinds and the configuration ask through these functions, so that every place
 * falls back the same way and asks the platform's administrator test in one place. */
#ifndef KOVAMOUNT_COMMON_ACTOR_H
#define KOVAMOUNT_COMMON_ACTOR_H

namespace kova {

/* The account and group ids that a mount's files get for `actor`. */
struct ActorIds {
    unsigned uid;
    unsigned gid;
};

/* The ids of `actor`'s account; 1024 and 100 when there is no actor or the account cannot be
 * read (the platform's code of that failure is left as it is, and nothing is logged). */
ActorIds actorIds(const char *actor);

/* The ids of `actor`'s account into *ids: true, or false (and *ids untouched) when there is
 * no actor or the account cannot be read. For a caller that must not take the fallback ids
 * for somebody's own (a file's owner compared with the actor). Nothing is logged. */
bool accountIds(const char *actor, ActorIds *ids);

/* The platform's answer to "is `actor` an administrator": yes, no (also for no actor, who is
 * not asked), or the test failed (the platform's code of that failure is left as it is).
 * Nothing is logged; a caller that tells a failed test in its log asks this. */
enum class AdminAnswer { kNo, kYes, kTestFailed };
AdminAnswer administratorAnswer(const char *actor);

/* True only for a clear "is an administrator" from the platform: no actor, or an error of the
 * test, counts as an ordinary user, who gets the restricted mount. Nothing is logged. */
bool isAdministrator(const char *actor);

} // namespace kova

#endif
