/* libkovamount: the table of mounted folders of the storage appliance. */
#ifndef KOVAMOUNT_H
#define KOVAMOUNT_H
#include "kovamount_types.h"
#include "section.h"
#include "record.h"
#include "isorecord.h"
#include "identrecord.h"
#include "cifsrecord.h"
#include "mount_conf.h"
#endif
