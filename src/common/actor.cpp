#include "actor.h"

#include "kova_platform.h"

namespace kova {

namespace {
// The ids a mount's files get when the actor's account cannot be read.
const unsigned kFallbackUid = 1024;
const unsigned kFallbackGid = 100;
} // namespace

ActorIds actorIds(const char *actor)
{
    ActorIds ids{kFallbackUid, kFallbackGid};
    KOVA_USER *user = nullptr;
    if (actor != nullptr && KOVAUserGet(actor, &user) >= 0 && user != nullptr) {
        ids.uid = static_cast<unsigned>(user->uid);
        ids.gid = static_cast<unsigned>(user->gid);
    }
    KOVAUserFree(user);
    return ids;
}

bool isAdministrator(const char *actor)
{
    return actor != nullptr && ZIRKGroupIsAdminGroupMem(actor, 0) == 1;
}

} // namespace kova
