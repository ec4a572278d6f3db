// SPDX-License-Identifier: Apache-2.0
#include "actor.h"

#include "common/platform_records.h"
#include "kova_platform.h"

namespace kova {

namespace {
// The ids a mount's files get when the actor's account cannot be read.
const unsigned kFallbackUid = 1024;
const unsigned kFallbackGid = 100;
} // namespace

bool accountIds(const char *actor, ActorIds *ids)
{
    if (actor == nullptr || ids == nullptr)
        return false;
    KOVA_USER *raw = nullptr;
    const int rc = KOVAUserGet(actor, &raw);
    const UserRecord user(raw);
    if (rc < 0 || !user)
        return false;
    ids->uid = static_cast<unsigned>(user->uid);
    ids->gid = static_cast<unsigned>(user->gid);
    return true;
}

ActorIds actorIds(const char *actor)
{
    ActorIds ids{kFallbackUid, kFallbackGid};
    accountIds(actor, &ids);
    return ids;
}

AdminAnswer administratorAnswer(const char *actor)
{
    if (actor == nullptr)
        return AdminAnswer::kNo;
    const int answer = ZIRKGroupIsAdminGroupMem(actor, 0);
    if (answer < 0)
        return AdminAnswer::kTestFailed;
    // Only the answer 1 makes an administrator.
    return answer == 1 ? AdminAnswer::kYes : AdminAnswer::kNo;
}

bool isAdministrator(const char *actor)
{
    return administratorAnswer(actor) == AdminAnswer::kYes;
}

} // namespace kova
