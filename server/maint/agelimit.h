// The age limit: articles older than a number of days leave every index.
//
// Each index of "index2" (journals excluded) is opened without creating it;
// the rows dated before the limit are deleted under the store lock and the
// index is released synced. Articles whose date could not be read (dateSecs
// 0) are never deleted. A shutdown ends the walk between groups.
//
// Threading: one operation per context; each group's store lock is taken
// through tArticlesLocked.
#pragma once

#include "lib/diag.h"
#include "lib/log.h"
#include "server/maint/maintout.h"
#include "server/store/articles.h"
#include "server/store/indices.h"

#include <ctime>

struct tAgeLimit {
    tIndices *indices = nullptr;
    tMaintOut out;
    int days = 0;
    time_t now = 0;  // 0: the time the operation starts
    long processed = 0;
    long deleted = 0;
    long kept = 0;
    long unrecognized = 0;  // stays 0: every stored date is known or 0
    long groupErrors = 0;
    long missing = 0;       // stays 0 likewise
};

// Deletes the rows of articles dated (dateSecs) before limitSecs, undated
// ones kept, and re-reads the range and count. *processed takes the count
// before, *deleted the rows gone (0 when the re-read failed), *kept the rest.
// Takes the store lock.
tDiag ArticlesDeleteOlder(tArticles *articles, long limitSecs, long *processed, long *deleted, long *kept);

// Ages the index at path ("index2/<group>", or a group name) within an
// operation; a name beginning with a blank is skipped. E_SHUTDOWN when a
// shutdown was requested, E_CLIENT_DISCONNECTED when the output went away,
// else E_OK (also when the index could not be opened: counted in
// groupErrors).
tDiag AgeLimitGroup(const char *path, tAgeLimit *context);

// The closing line with the totals ("<b>...</b><br>" on HTML).
tDiag AgeLimitReport(tAgeLimit *context);

// Ages every index and writes the report. E_OK, E_SHUTDOWN or
// E_CLIENT_DISCONNECTED.
tDiag AgeLimitAll(tAgeLimit *context);
