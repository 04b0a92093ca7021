// Provider statistics: which servers carry how many of a group's articles,
// how many only they carry, and how many servers carry each article.
//
// Threading: one collection per tGroupStats; a group's store lock is held
// while its rows are read.
#pragma once

#include "lib/diag.h"
#include "server/maint/maintout.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "server/upstream/servers.h"

constexpr int STATS_SERVERS = 128;  // server ids counted: 0 (zombies) to 127

struct tGroupStats {
    long refs[STATS_SERVERS] = {};    // references per server id; id 0 counts zombies
    long unique[STATS_SERVERS] = {};  // articles whose only reference is that server
    long availability[6] = {};        // zombies, then 1, 2, 3, 4 and 5 or more references
    long total = 0;                   // articles in the index (deleted ones included)
    tMaintOut out;                    // where GroupStatsPrint and the walk write
    // The walk over every index (GroupStatsForGroup).
    tIndices *indices = nullptr;
    tServers *servers = nullptr;
};

// Adds the rows of articles to stats (the counters only). Takes the store
// lock. E_OK or the failure to read the rows.
tDiag GroupStatsCollect(tGroupStats *stats, tArticles *articles);

// Writes the statistics under name to stats->out: a row for the zombies and
// one per configured server with references, then the availability when
// there are articles. E_OK or E_CLIENT_DISCONNECTED.
tDiag GroupStatsPrint(tGroupStats *stats, const char *name, tServers *servers);

// Collects, prints and adds into totals the statistics of the index at path
// ("index2/<group>" or a group name); blank names and indexes that cannot be
// opened are skipped. E_OK, E_SHUTDOWN or E_CLIENT_DISCONNECTED.
tDiag GroupStatsForGroup(const char *path, tGroupStats *totals);

// Every index with GroupStatsForGroup, then the totals under "all groups".
tDiag GroupStatsAll(tGroupStats *totals);
