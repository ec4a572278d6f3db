// SPDX-License-Identifier: Apache-2.0
/* Every platform service that the library calls. */
#ifndef KOVA_PLATFORM_KOVA_PLATFORM_H
#define KOVA_PLATFORM_KOVA_PLATFORM_H
#include "zirkc_err.h"
#include "zirkc_strtab.h"
#include "zirkc_file.h"
#include "zirkc_exec.h"
#include "zirkc_config.h"
#include "zirkc_crypt.h"
#include "kova_account.h"
#include "kova_share.h"
#include "kova_net.h"
#include "kova_fs.h"
#endif
