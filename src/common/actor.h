// SPDX-License-Identifier: Apache-2.0
/* Who a mount is made for: the ids its files get and whether the actor is an administrator.
 * Both record kinds ask through these two functions, so that both fall back the same way. */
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

/* True only for a clear "is an administrator" from the platform: no actor, or an error of the
 * test, counts as an ordinary user, who gets the restricted mount. Nothing is logged. */
bool isAdministrator(const char *actor);

} // namespace kova

#endif
