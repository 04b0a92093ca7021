// Article filters: "etc/filters.ini" and its application.
//
// A filter deletes or hides the articles whose overview data it matches:
// patterns on From, Message-ID and Subject, the group, size limits, the
// number and names of cross-posted groups, and age. The file holds any
// number of "[filter]" sections; the first filter (in file order) that
// matches an article decides. Filters are applied to each new article during
// exploration (alwaysFilter or the server's filterArticles), to every index
// at start-up (filterAll) and to one group on request.
//
// Stored articles carry no cross-references, so a filter that asks for
// cross-posts (xrefsMin above 0, or xrefsGroups) only ever matches during
// exploration.
//
// Threading: a tFilterSet belongs to one thread at a time (each exploration
// loads its own). The hidden list is shared; its tDb serialises the adds.
#pragma once

#include "lib/diag.h"
#include "lib/ini.h"
#include "lib/log.h"
#include "server/store/articles.h"
#include "server/store/indices.h"
#include "server/store/milist.h"

#include <cstdint>
#include <ctime>

constexpr const char *FILTERS_PATH = "etc/filters.ini";

// One "[filter]" section (the instance record of the repeated section).
struct tFilter {
    tIniStringArray comment;
    tIniStringArray from;
    tIniStringArray msgId;
    tIniStringArray subject;
    int32_t disabled;
    int32_t global;
    int32_t hide;
    int32_t linesMin;
    int32_t linesMax;
    int32_t bytesMin;
    int32_t bytesMax;
    int32_t daysTooOld;
    tIniStringArray groups;
    int32_t xrefsMin;
    int32_t xrefsMax;
    tIniStringArray xrefsGroups;
    int32_t active;  // set at load: not refused
};

// The filters of "etc/filters.ini" and what applying them needs. Zero it
// ({}), set the context fields, FiltersLoad, use, FiltersRelease.
struct tFilterSet {
    // The configuration file and its repeated section (per set).
    tIniSectionOps ops{};
    tIniSection sections[2]{};
    tIniFile file{};
    bool loaded = false;
    time_t loadTime = 0;  // age conditions count back from here

    // The filtering context.
    tIndices *indices = nullptr;
    tLog *log = nullptr;
    tMil *hiddenList = nullptr;  // hidden Message-IDs recorded here when hiddenLog is on
    const int *hiddenLog = nullptr;  // null: the global setting
    long examined = 0;
    long matched = 0;
    long groupErrors = 0;
};

// The number of filters loaded (active or not).
int FiltersCount(const tFilterSet *set);
// Filter number index (from 0, no bounds check).
tFilter *FiltersAt(const tFilterSet *set, int index);

// Reads "etc/filters.ini" into set (file name: path, or FILTERS_PATH when
// null). Every filter becomes active except one that is not disabled, has
// global non-zero and no condition at all: "Filter %d mistakenly covers all
// articles. Ignored.\n" goes to log and it stays inactive. With rewrite the
// file is written back in normalised form. Returns the number of active
// filters, or -1 when the file could not be read (reported to log by the
// configuration framework; the set then holds no filter).
int FiltersLoad(tFilterSet *set, tLog *log, bool rewrite, const char *path = nullptr);

// Releases the filters (the context fields stay).
void FiltersRelease(tFilterSet *set);

// Decides over one article of articles (full->a and full->adt; the group is
// the index's): 0 when no filter matched, AA_HIDDEN when a hiding filter did
// (hidden flag and dirty set; the Message-ID added to the hidden list when
// configured), E_FILTERED_OUT when a deleting filter did (deleted locally
// and dirty). Counts examined and matched; logs each match to set->log.
// REQUIRES: the store lock of articles held (or the article not yet stored).
int FilterArticle(tFilterSet *set, tArticles *articles, tArticleFull *full);

// Filters the stored articles of group under its store lock, each change
// written back as the walk goes on; the index is released synced. Messages
// go to set->log and, when output is a socket (not -1), to it with "\r\n"
// line ends. A name beginning with a blank is skipped (0). E_SHUTDOWN when a
// shutdown was requested before or during the walk; an index that cannot be
// opened counts in groupErrors and gives 0 so that a pass goes on.
tDiag FilterGroup(const char *group, tFilterSet *set, int output = -1);

// The start-up pass: loads the filters (rewriting the file), logs "Have %d
// filters.\n" and, when there is one, filters every index of "index2".
// Returns E_OK or E_SHUTDOWN (or -1 when the file could not be read).
tDiag FilterAllGroups(tIndices *indices, tLog *log, tMil *hiddenList);

// Creates the sample "etc/filters.ini" when no such file exists ("Created a
// sample etc/filters.ini file.\n" to log). E_OK, also when it existed; on a
// write failure the partial file is removed and E_DISK_WRITE returned.
tDiag WriteSampleFilters(tLog *log, const char *path = nullptr);

// The text of the sample file.
extern const char *const FILTERS_SAMPLE;

// Connects the filters to exploration: each exploration that filters loads
// its own set, recording hidden Message-IDs in hiddenList (or null).
// FiltersDisconnectExplore undoes it.
void FiltersConnectExplore(tMil *hiddenList);
void FiltersDisconnectExplore();
