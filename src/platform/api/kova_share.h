// SPDX-License-Identifier: Apache-2.0
/* Shared folders and their NFS export rules. */
#ifndef KOVA_PLATFORM_KOVA_SHARE_H
#define KOVA_PLATFORM_KOVA_SHARE_H

#include "zirk_visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Share attribute bits. */
#define KOVA_SHARE_ATTR_USB 0x1      /* the share lies on a USB volume */
#define KOVA_SHARE_ATTR_NO_MOUNT 0x2 /* the share does not accept mounts */

typedef struct KOVA_SHARE {
    char szName[256];
    char szPath[4096];  /* root folder of the share, no final "/" */
    unsigned int uAttr; /* KOVA_SHARE_ATTR_* */
} KOVA_SHARE;

typedef struct KOVA_NFS_RULE {
    char szClient[256];   /* client or host pattern of the export */
    char szOptions[1024]; /* option text between the parentheses, may be empty */
    struct KOVA_NFS_RULE *pNext;
} KOVA_NFS_RULE;

/* The share named `name` at *ppShare (freed with KOVAShareFree). >= 0, or < 0 with 0x1400
 * when there is no such share. */
ZIRK_API int KOVAShareGet(const char *name, KOVA_SHARE **ppShare);
/* The share whose root is `value` when `attr` is 1 (lookup by path). >= 0 or < 0 (0x1400). */
ZIRK_API int KOVAShareGetByAttrStr(const char *value, int attr, KOVA_SHARE **ppShare);
/* Name and root folder of the share holding `path` (the root itself or anything below it).
 * >= 0, or < 0 (0x1400 no share holds it, 0x0100 a buffer too small, 0x0D00 bad argument). */
ZIRK_API int KOVAShareNamePathGet(const char *path, char *name, int nameSize, char *root,
                                  int rootSize);
/* Releases a share record; null is accepted. */
ZIRK_API void KOVAShareFree(KOVA_SHARE *pShare);

/* The export rules of `exportsPath` (in /etc/exports syntax) for the folder `sharePath`, as
 * a new list at *ppRules (freed with KOVANFSRuleFree). The number of rules (> 0 when the
 * folder is exported, 0 when not), or < 0 when the file cannot be read. A missing file has
 * no rules. */
ZIRK_API int KOVANFSRuleGet(const char *exportsPath, const char *sharePath,
                            KOVA_NFS_RULE **ppRules);
/* Releases a rule list; null is accepted. */
ZIRK_API void KOVANFSRuleFree(KOVA_NFS_RULE *pRules);

#ifdef __cplusplus
}
#endif
#endif
