/*
 * Explores upstream servers: ScheduleExplore copies a template tExplore into a registered task,
 * ExploreTask runs ExploreServer and reschedules it after NextExploreDelay, and FreeCopy or
 * ExploreReleaseAll frees the copy. ExploreServer opens the server's log, takes a connection,
 * learns its capabilities, builds the actual group list (GroupListPhase, ListReport, ListResult)
 * and then samples articles in minimal mode or visits every active group through ExploreGroup. A
 * visit reads the group's newsrc record, lists the numbers the server holds now, works out the
 * wanted ones, fetches their overview and commits the group's index before the newsrc record. Live
 * copies are shared through the registry under registryLock; exploreState and exploreTask of a
 * server are only touched under the server's lock.
 */
#include "server/explore/explore.h"

#include "lib/appendlog.h"
#include "lib/dates.h"
#include "lib/files.h"
#include "lib/panic.h"
#include "lib/shutdown.h"
#include "lib/sock.h"
#include "lib/tasks.h"
#include "server/explore/capabilities.h"
#include "server/explore/grouplists.h"
#include "server/explore/groupsel.h"
#include "server/explore/overview.h"
#include "server/explore/update.h"
#include "server/settings/settings.h"
#include "server/store/indices.h"
#include "server/store/newsrc.h"
#include "server/store/newsrcsweep.h"
#include "server/upstream/pool.h"
#include "server/upstream/servers.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <new>
#include <sys/stat.h>
#include <vector>

// Both hooks start empty: with no load function no filters are used, and with no sampler every
// sample counts as refused.
tExploreFilterOps exploreFilters{nullptr, nullptr};
tExploreSampleFn exploreSample = nullptr;

namespace {

// The top of the open range "up to the newest article" used by wanted sets.
constexpr int32_t NUMBER_MAX = INT32_MAX;

// ---------------------------------------------------------------------------
// The registry of live exploration copies

std::mutex registryLock;
// Holds each copy from its registration in ScheduleExplore until FreeCopy or ExploreReleaseAll, so
// copies still waiting in the scheduler can be freed together.
std::set<tExplore *> registry;  // guarded by registryLock

void Register(tExplore *e) {
    std::lock_guard<std::mutex> guard(registryLock);
    registry.insert(e);
}

// Frees a copy and its server reference; a periodic copy clears the
// server's task handle.
void FreeCopy(tExplore *e) {
    {
        // The copy leaves the registry before it is freed, so ExploreReleaseAll cannot free it a
        // second time.
        std::lock_guard<std::mutex> guard(registryLock);
        registry.erase(e);
    }
    if (e->server) {
        // Only a periodic copy owns the server's task handle (stored by ScheduleExplore), so only
        // it clears the handle.
        if (e->periodic) {
            std::lock_guard<std::mutex> guard(e->server->lock);
            e->server->exploreTask = 0;
        }
        ServerRelease(e->server);
    }
    delete e;
}

// Falls back to the process journal when the servers have no log of their own.
tLog *Journal(const tServers *servers) { return servers && servers->log ? servers->log : &journal; }

// ---------------------------------------------------------------------------
// Number set arithmetic on ranges

// out receives the numbers of a that are not in b (added to what it holds).
tDiag Difference(const tNumbers *a, const tNumbers *b, tNumbers *out) {
    // Walks both range lists in step, which needs the ranges of each set in ascending order.
    // Example: a = 1-10, b = 3-4 and 8-20: hole 3-4 adds 1-2 and moves low to 5, hole 8-20 adds
    // 5-7 and moves low to 21, past 10, so out gets 1-2 and 5-7.
    int32_t j = 0;
    int32_t nb = NumbersRanges(b);
    for (int32_t i = 0; i < NumbersRanges(a); i++) {
        tRange r = *NumbersRange(a, i);
        int64_t low = r.low;
        while (j < nb && NumbersRange(b, j)->high < low) j++;
        int32_t k = j;
        while (low <= r.high) {
            // No further hole reaches into this range: the rest of it, from low, is added whole.
            if (k >= nb || NumbersRange(b, k)->low > r.high) {
                if (NumbersAdd(out, (int32_t)low, r.high) < 0) return E_OUT_OF_MEMORY;
                break;
            }
            const tRange *hole = NumbersRange(b, k);
            if (hole->low > low && NumbersAdd(out, (int32_t)low, hole->low - 1) < 0) return E_OUT_OF_MEMORY;
            // low is 64 bits wide, so a hole ending at INT32_MAX moves it past the range without
            // overflow.
            low = (int64_t)hole->high + 1;
            k++;
        }
    }
    return E_OK;
}

// Both need a set with at least one range.
int32_t FirstOf(const tNumbers *n) { return NumbersRange(n, 0)->low; }
int32_t LastOf(const tNumbers *n) { return NumbersRange(n, NumbersRanges(n) - 1)->high; }

struct tRemoveContext {
    long serverId;
    const tNumbers *vanished;
};

// The removal test for a group's index: true only for a reference of this server whose number fits
// 32 bits and lies in the vanished set.
bool RemoveVanished(void *context, long server, long number) {
    const tRemoveContext *c = static_cast<const tRemoveContext *>(context);
    return server == c->serverId && number >= 0 && number <= NUMBER_MAX &&
           NumbersContains(c->vanished, (int32_t)number);
}

// Case-insensitive; a list without strings holds no name.
bool InList(const tIniStringArray &list, const char *name) {
    char **names = IniStrings(list);
    for (int i = 0; names && names[i]; i++) {
        if (strcasecmp(names[i], name) == 0) return true;
    }
    return false;
}

// Writes a plain count of seconds when DurationText cannot produce its text.
void Duration(char *buffer, int size, int64_t seconds) {
    if (DurationText(buffer, size, seconds, true) < 0) snprintf(buffer, (size_t)size, "%lld seconds", (long long)seconds);
}

// ---------------------------------------------------------------------------
// One group visit

struct tVisit {
    tGroupPass *pass;
    tServer *server;
    tNntp *nntp;
    tLog *log;
    const char *name;
    // The group's newsrc record; its numbers are the "old" set, which steps 7 to 9 change in place
    // and step 10 writes back.
    tNewsrcGroup record;
    // Set for a record never explored before (lastExploreSecs 0).
    bool isNew = false;
    int xoverOnEmpty = 1;         // the server's setting, off for a group considered empty
    tArticles *articles = nullptr;
    long indexLosses = 0;         // the index's lost transactions when last committed
    tDiag indexFailure = E_OK;    // a commit of the index failed: what was added since is not durable
};

// The ignorable results of a visit that step 10 turns into E_OK.
bool Ignorable(tDiag rc) { return rc == E_NO_SUCH_GROUP || rc == E_GROUP_TEMP || rc == E_XOVER_EOFS; }

// A failure to make the visit's work durable replaces a success or an
// ignorable result: the exploration must not end "Ok".
void FailVisit(tDiag *rc, tDiag failure) {
    // An earlier real failure stays; only success or an ignorable result gives way.
    if (*rc == E_OK || Ignorable(*rc)) *rc = failure;
}

// Commits the group's index; on failure remembers it (the record must not
// claim what the index lost).
tDiag CommitIndex(tVisit *v) {
    // ArticlesCommit updates indexLosses; only the first failure is kept, so indexFailure names
    // what first made the index lose work.
    tDiag rc = ArticlesCommit(v->articles, &v->indexLosses);
    if (rc != E_OK) {
        LogMessage(v->log, "Could not commit the index of %s: %s.\n", v->name, DiagText(rc));
        if (v->indexFailure == E_OK) v->indexFailure = rc;
    }
    return rc;
}

// Commits the newsrc; a failure, or a transaction of it lost since the pass
// began, is E_DISK_WRITE or the commit's failure.
tDiag CommitNewsrc(tGroupPass *pass, tLog *log) {
    tDiag rc = NewsrcCheckpoint(pass->newsrc);
    long losses = DbLosses(pass->newsrc);
    // A transaction lost since the last comparison turns even a successful checkpoint into
    // E_DISK_WRITE; the loss count is then updated, so each loss is reported once.
    if (rc == E_OK && losses != pass->newsrcLosses) rc = E_DISK_WRITE;
    pass->newsrcLosses = losses;
    // The time is reset on failure too, so a failing commit is retried only after another
    // NEWSRC_CHECKPOINT_SECONDS.
    pass->lastCheckpoint = time(nullptr);
    if (rc != E_OK) LogMessage(log, "Could not commit the newsrc: %s.\n", DiagText(rc));
    return rc;
}

// Called every few thousand articles of a group's overview: the index is
// committed first, then the numbers seen so far are written to the newsrc
// and committed, so that a crash keeps what was fetched.
tDiag VisitProgress(void *context) {
    tVisit *v = static_cast<tVisit *>(context);
    // After a failed index commit no more progress reaches the newsrc, which then never gets ahead
    // of the index.
    if (v->indexFailure != E_OK) return v->indexFailure;
    tDiag rc = CommitIndex(v);
    if (rc != E_OK) return rc;
    tNewsrcGroup progress = v->record;  // shares the numbers; written, not released
    // The copy is saved with only the MODIFIED flag, whatever flags the record itself carries.
    progress.flags = NEWSRC_MODIFIED;
    rc = NewsrcSave(v->pass->newsrc, &progress);
    if (rc == E_OK) rc = CommitNewsrc(v->pass, v->log);
    return rc;
}

// Asks GROUP whether the group still holds exactly the old numbers: the same
// count, the same first and last number. Then current receives a copy of old
// and listing every number is saved (a large group's listing costs far more
// than this one line). Any doubt (another answer, a failure) returns false
// and the numbers are listed as usual.
bool GroupUnchanged(tVisit *v, const tNumbers *old, tNumbers *current) {
    tNntp *nntp = v->nntp;
    // Nothing can be compared without a connection or with no old numbers.
    if (!NntpConnected(nntp) || NumbersRanges(old) == 0) return false;
    char line[NNTP_GROUP_MAX + 64];
    // A command cut short by the buffer would name another group, so it is not sent.
    if (snprintf(line, sizeof line, "GROUP %s\r\n", v->name) >= (int)sizeof line) return false;
    if (SendCommand(nntp, line) < 0) return false;
    if (ReadResponse(nntp, line, sizeof line, 60, "GROUP response") < 0) return false;
    long long count, low, high;
    int code;
    // A 211 answer gives count, first and last number; any other answer clears the connection's
    // current group, since no group is known to be selected.
    if (sscanf(line, "%d %lld %lld %lld", &code, &count, &low, &high) != 4 || code != 211) {
        nntp->group[0] = 0;
        return false;
    }
    snprintf(nntp->group, sizeof nntp->group, "%s", v->name);
    // Example: old numbers 100-199 (100 of them) and "211 100 100 199" count as unchanged; "211
    // 101 100 200" does not.
    if (count != NumbersCount(old) || low != FirstOf(old) || high != LastOf(old)) return false;
    if (NumbersCopy(current, old) != E_OK) return false;
    LogMessage(v->log, "Group unchanged on server (%lld articles, %lld-%lld).\n", count, low, high);
    return true;
}

// Step 5: fills current with the numbers the server lists now. Returns
// E_OK (listing complete or the group's range used) or a result that ends
// the visit (*endVisit set).
tDiag ListNumbers(tVisit *v, tGroupRow *row, tNumbers *current, bool *endVisit) {
    tServer *server = v->server;
    tLog *log = v->log;
    long low = row->rangeLow, high = row->rangeHigh;
    // The group's range from the list row is empty when high is below low or both are 0.
    bool rangeEmpty = high < low || (low == 0 && high == 0);
    // When GROUP shows the old numbers unchanged, LISTGROUP and XHDR LINES are both skipped.
    bool complete = GroupUnchanged(v, &v->record.numbers, current);
    // LISTGROUP is not tried on a slow server or on one that has shown it lacks LISTGROUP.
    if (!complete && !server->isSlow && !(server->flags.load() & SF_NO_LISTGROUP)) {
        tNumberListing listing;
        listing.group = v->name;
        listing.numbers = current;
        // A list row whose high number is 0 makes a missing group an expected answer.
        listing.missingGroupIsNormal = high == 0;
        tDiag rc = ListGroupNumbers(v->nntp, &listing, v->pass->requester);
        if (rc == E_SHUTDOWN) {
            *endVisit = true;
            return rc;
        }
        if (rc == E_OK) {
            // An empty listing is believed only when the group's range is empty too; otherwise
            // XHDR LINES is tried next.
            if (NumbersRanges(current) > 0 || rangeEmpty) {
                complete = true;
            } else {
                LogMessage(log, "LISTGROUP returned nothing, but group range is not empty, trying XHDR LINES\n");
            }
        }
    }
    if (!complete && !server->isSlow) {
        tNumberListing listing;
        listing.group = v->name;
        listing.numbers = current;
        listing.missingGroupIsNormal = high == 0 || rangeEmpty;
        tDiag rc = XhdrLinesNumbers(v->nntp, &listing, v->pass->requester);
        if (rc == E_SHUTDOWN) {
            *endVisit = true;
            return rc;
        }
        // A failure that cost the connection ends the visit; any other failure falls through to
        // the group's range.
        if (rc != E_OK && !NntpConnected(v->nntp)) {
            LogMessage(log, "Lost connection. Aborting group.\n");
            *endVisit = true;
            return rc;
        }
        if (rc == E_OK) {
            if (NumbersRanges(current) > 0 || rangeEmpty) {
                LogMessage(log, "Got article numbers thru XHDR LINES\n");
                complete = true;
            } else {
                LogMessage(log, "XHDR LINES returned nothing, but group range is not empty, using GROUP values.\n");
            }
        }
    }
    // The last resort: every number of the group's range counts as present, with GROUP asked first
    // when the list row lacks the first or last number.
    if (!complete) {
        if (low == 0 || high == 0) {
            tGroupSelection selection;
            selection.group = v->name;
            tDiag rc = SelectGroup(v->nntp, &selection, 1, GROUPSEL_RECONNECT_TIMEOUT, -1, 1, v->pass->requester);
            if (rc != E_OK) {
                *endVisit = true;
                // A failed GROUP ends the visit quietly: step 10 still records the group as
                // visited with its old numbers.
                return rc == E_SHUTDOWN ? E_SHUTDOWN : E_OK;
            }
            low = selection.low;
            high = selection.high;
            row->rangeLow = low;
            row->rangeHigh = high;
        }
        // Example: a range 5-9 adds the five numbers 5 to 9; a range with high below low adds
        // nothing.
        if (high >= low && NumbersAdd(current, (int32_t)low, (int32_t)high) < 0) {
            LogMessage(log, "Out of memory to add an article number interval\n");
            *endVisit = true;
            return E_OUT_OF_MEMORY;
        }
        LogMessage(log, "Got article numbers from LIST\n");
    }
    return E_OK;
}

// Step 7 with old numbers: forgets vanished numbers and fills wanted.
// Returns E_OK with *endVisit clear to go on fetching.
tDiag CompareNumbers(tVisit *v, tNumbers *old, tNumbers *current, tNumbers *wanted, bool *endVisit) {
    tLog *log = v->log;
    // f and L are the first and last old numbers, k their count.
    long f = FirstOf(old), L = LastOf(old);
    int64_t k = NumbersCount(old);
    if (k > 100000) LogMessage(log, "Warning, old range is unusually large (%ld-%ld, %ld articles).\n", f, L, (long)k);

    tNumbers vanished;
    NumbersInit(&vanished);
    // vanished = old − current: numbers the server no longer lists.
    tDiag rc = Difference(old, current, &vanished);
    if (rc != E_OK) {
        NumbersFree(&vanished);
        *endVisit = true;
        return rc;
    }
    int64_t gone = NumbersCount(&vanished);
    if (gone > 0) {
        for (int32_t i = 0; i < NumbersRanges(&vanished); i++) {
            const tRange *r = NumbersRange(&vanished, i);
            // The vanished numbers leave the record's numbers first, and only then the index's
            // references.
            if (NumbersRemove(old, r->low, r->high) != E_OK) {
                LogMessage(log, "Error deleting ref %ld\n", (long)r->low);
                NumbersFree(&vanished);
                *endVisit = true;
                return E_OUT_OF_MEMORY;
            }
        }
        // A shutdown here leaves the index references in place; only the numbers in the record
        // have changed.
        if (ShutdownRequested()) {
            LogMessage(log, "Shutdown while deleting newsrc entries not on server anymore\n");
            NumbersFree(&vanished);
            *endVisit = true;
            return E_SHUTDOWN;
        }
        tRemoveContext context{v->server->id, &vanished};
        char condition[64];
        // Narrows the removal to rows naming this server: for server 7 the text is " AND servRefs
        // LIKE '% 7:%'" (the doubled % prints as one).
        snprintf(condition, sizeof condition, " AND servRefs LIKE '%% %d:%%'", v->server->id);
        int emptied = 0;
        // A failed removal is only logged; the visit goes on.
        long removed = ArticlesForEachRemoveIf(v->articles, RemoveVanished, &context, &emptied,
                                               v->server->zombies != 0, condition);
        if (removed < 0) LogMessage(log, "Could not remove vanished references: %s.\n", DiagText((tDiag)removed));
        if (gone == k) {
            LogMessage(log, "All %ld (%ld-%ld) articles vanished.\n", (long)gone, (long)FirstOf(&vanished),
                       (long)LastOf(&vanished));
        } else {
            LogMessage(log, "%ld (%ld-%ld) of %ld (%ld-%ld) articles vanished.\n", (long)gone,
                       (long)FirstOf(&vanished), (long)LastOf(&vanished), (long)k, f, L);
        }
    } else {
        LogMessage(log, "All %ld articles still there (%ld-%ld).\n", (long)k, f, L);
    }
    NumbersFree(&vanished);

    tNumbers fresh;
    NumbersInit(&fresh);
    // fresh = current − old: numbers new to the record.
    rc = Difference(current, old, &fresh);
    if (rc != E_OK) {
        NumbersFree(&fresh);
        *endVisit = true;
        return rc;
    }
    // Nothing fresh ends the visit successfully without fetching an overview.
    if (NumbersRanges(&fresh) == 0) {
        if (NumbersRanges(current) == 0) {
            LogMessage(log, "Group now empty on server.\n");
        } else {
            LogMessage(log, "Already have all remaining articles (%ld-%ld).\n", (long)FirstOf(current),
                       (long)LastOf(current));
        }
        NumbersFree(&fresh);
        *endVisit = true;
        return E_OK;
    }
    long firstNew = FirstOf(&fresh);
    long beyond = -1;
    // Splits fresh at the previous last number L: parts at or below L go to wanted as gaps, and
    // beyond is the first fresh number above L. Example: L 100 and fresh 50-60, 95-120, 130-140
    // give wanted 50-60 and 95-100 and beyond 101; fresh 50-60 and 130-140 give wanted 50-60 and
    // beyond 130.
    for (int32_t i = 0; i < NumbersRanges(&fresh) && beyond < 0; i++) {
        tRange r = *NumbersRange(&fresh, i);
        if (r.low > L) {
            beyond = r.low;
            break;
        }
        int32_t top = r.high > L ? (int32_t)L : r.high;
        if (NumbersAdd(wanted, r.low, top) < 0) {
            NumbersFree(&fresh);
            *endVisit = true;
            return E_OUT_OF_MEMORY;
        }
        if (r.high > L) beyond = L + 1;
    }
    NumbersFree(&fresh);
    int64_t g = NumbersCount(wanted);
    long lastCurrent = LastOf(current);
    // An upper estimate, since current may have holes above beyond: with 17 gap numbers, beyond
    // 101 and last current 140 it gives 17 + 40 = 57.
    int64_t upTo = g + (beyond >= 0 ? (int64_t)lastCurrent - beyond + 1 : 0);
    LogMessage(log, "Article %ld is first new (%ld-%ld), up to %ld new articles.\n", firstNew,
               (long)FirstOf(current), lastCurrent, (long)upTo);
    if (g != 0) {
        LogMessage(log, "%ld articles appeared in %d ranges before the previous last one.\n", (long)g,
                   (int)NumbersRanges(wanted));
        if (beyond >= 0) {
            LogMessage(log, "Article %ld is first beyond previous last one.\n", beyond);
        } else {
            LogMessage(log, "No new articles beyond previous last one.\n");
        }
        // Only the gaps are collapsed, with the server's limits and the global ones, before the
        // open tail is added.
        int merged = NumbersCollapseWith(wanted, v->server->numbersCollapseMinDistance,
                                         v->server->numbersCollapseMaxRanges, numbersCollapseMinDistance,
                                         numbersCollapseMaxRanges);
        if (merged > 0) {
            LogMessage(log, "Collapsed %d neighboring ranges, now have %d ranges.\n", merged,
                       (int)NumbersRanges(wanted));
        }
    }
    // The tail runs from beyond to NUMBER_MAX, so the overview fetch reaches whatever the server
    // holds beyond its listing.
    if (beyond >= 0 && NumbersAdd(wanted, (int32_t)beyond, NUMBER_MAX) < 0) {
        *endVisit = true;
        return E_OUT_OF_MEMORY;
    }
    return E_OK;
}

// The sum of the article outcomes; the x-ref counters are not part of it.
int OutcomeSum(const tAddCounters *c) {
    return c->newArticles + c->dup + c->phoenix + c->reget + c->alreadyDeleted + c->tooOld + c->filteredOut +
           c->hidden + c->bad;
}

// Step 9: numbers listed by the server without overview data.
void Complete(tVisit *v, tNumbers *old, const tNumbers *current) {
    tLog *log = v->log;
    // Nothing to complete when the server listed no numbers.
    if (NumbersRanges(current) == 0) return;
    // By now old also holds the numbers the overview fetch saw; -1 when it is empty, so every
    // listed number lies beyond it.
    int64_t maxOld = NumbersRanges(old) > 0 ? LastOf(old) : -1;
    int64_t lacking = 0, fakes = 0;
    tNumbers walked;
    NumbersInit(&walked);
    // walked = the listed numbers clipped at maxOld; a failed add stops the walk and leaves the
    // set partial.
    for (int32_t i = 0; i < NumbersRanges(current); i++) {
        tRange r = *NumbersRange(current, i);
        if (r.low > maxOld) break;
        if (r.high > maxOld) r.high = (int32_t)maxOld;
        if (NumbersAdd(&walked, r.low, r.high) < 0) break;
    }
    tNumbers missing;
    NumbersInit(&missing);
    // missing = walked − old: numbers listed at or below the last one seen for which no overview
    // came.
    if (Difference(&walked, old, &missing) == E_OK) {
        int64_t count = NumbersCount(&missing);
        // With fakes the missing numbers join old, so they are not asked for again; otherwise they
        // are only counted as lacking.
        if (v->server->useFakes) {
            for (int32_t i = 0; i < NumbersRanges(&missing); i++) {
                if (NumbersAdd(old, NumbersRange(&missing, i)->low, NumbersRange(&missing, i)->high) < 0) break;
            }
            fakes = count;
        } else {
            lacking = count;
        }
    }
    NumbersFree(&missing);
    NumbersFree(&walked);
    // Listed numbers beyond the last one seen are only reported.
    if (LastOf(current) > maxOld) {
        tNumbers rest;
        NumbersInit(&rest);
        int64_t from = maxOld + 1;
        // When old is empty, from is 0 and the whole listing counts as not walked.
        if (NumbersAdd(&rest, (int32_t)(from < 0 ? 0 : from), NUMBER_MAX) >= 0) {
            tNumbers notWalked;
            NumbersInit(&notWalked);
            // current ∩ [from, max] = current − (current − [from, max])
            tNumbers below;
            NumbersInit(&below);
            if (Difference(current, &rest, &below) == E_OK && Difference(current, &below, &notWalked) == E_OK &&
                NumbersRanges(&notWalked) > 0) {
                LogMessage(log, "Missing overview data for last %ld articles (%ld-%ld).\n",
                           (long)NumbersCount(&notWalked), (long)FirstOf(&notWalked), (long)LastOf(current));
            }
            NumbersFree(&below);
            NumbersFree(&notWalked);
        }
        NumbersFree(&rest);
    }
    if (lacking > 0) {
        LogMessage(log, "%d articles lacked descriptions.\n", (int)lacking);
    } else if (fakes > 0) {
        LogMessage(log, "Added %d fake numbers, total now %ld\n", (int)fakes, (long)NumbersCount(old));
    }
}

// Steps 6-9: the index, the comparison, the overview and its completion.
tDiag VisitWithRecord(tVisit *v, tGroupRow *row, tNumbers *current) {
    tGroupPass *pass = v->pass;
    tLog *log = v->log;
    tNumbers *old = &v->record.numbers;

    // A group that already has an index file never syncs article numbers with the server, whatever
    // the pass says.
    bool useServerNumber = pass->useServerNumber != 0;
    if (useServerNumber) {
        std::string path;
        if (IndexPath(v->name, &path) == E_OK && FileExists(path.c_str())) {
            LogMessage(log, "Group already in index, will not sync article numbers for it.\n");
            useServerNumber = false;
        }
    }
    // A group whose index cannot be opened is skipped with E_OK.
    tDiag rc = ArticlesOpen(pass->indices, v->name, log, true, &v->articles, -1);
    if (rc != E_OK) {
        v->articles = nullptr;
        LogMessage(log, "Could not access group's index (%s), skipping to next one.\n", DiagText(rc));
        // Failures from lack of memory, files or disk are counted for the run's report.
        if (rc == E_OUT_OF_MEMORY || rc == E_OUT_OF_FILES || rc == E_DISK_WRITE) pass->resourceExhaustions++;
        return E_OK;
    }
    // The baseline against which CommitIndex counts lost transactions.
    v->indexLosses = ArticlesLosses(v->articles);

    tNumbers wanted;
    NumbersInit(&wanted);
    bool endVisit = false;
    // With no old numbers everything the server holds is wanted (0 to NUMBER_MAX).
    if (NumbersRanges(old) == 0) {
        if (!pass->quiet) {
            char text[160];
            int n = snprintf(text, sizeof text, "%s group", v->isNew ? "New" : "Previously empty");
            long low = row->rangeLow, high = row->rangeHigh;
            // Example: a list row of 10-19 logs "New group, up to 10 articles (10-19)".
            if ((low != 0 || high != 0) && high - low + 1 >= 0) {
                n += snprintf(text + n, sizeof text - (size_t)n, ", up to %ld articles", high - low + 1);
                if (high - low + 1 > 0) snprintf(text + n, sizeof text - (size_t)n, " (%ld-%ld)", low, high);
            }
            LogMessage(log, "%s.\n", text);
        }
        // The comma sets the result and ends the visit together.
        if (NumbersAdd(&wanted, 0, NUMBER_MAX) < 0) rc = E_OUT_OF_MEMORY, endVisit = true;
    } else {
        rc = CompareNumbers(v, old, current, &wanted, &endVisit);
    }

    if (!endVisit) {
        // With XOVER on empty groups turned off, a group whose list row shows no articles is not
        // fetched.
        bool listedEmpty = row->rangeHigh == 0 || row->rangeHigh < row->rangeLow;
        if (!v->xoverOnEmpty && listedEmpty) {
            LogMessage(log, "No articles, not performing XOVER\n");
        } else {
            rc = E_OK;
            if (!useServerNumber) {
                tRange range;
                long count;
                {
                    tArticlesLocked locked(v->articles);
                    ArticlesGetRange(v->articles, &range, &count);
                }
                // Matching by message id runs first only when the index's highest number exceeds
                // 1000 and fewer than twice the index's article count are wanted; a wanted set
                // with the open tail counts some two thousand million numbers, so in practice this
                // holds only when nothing beyond the previous last is wanted.
                if (range.high > 1000 && NumbersCount(&wanted) < 2 * (int64_t)count) {
                    tAddCounters refs{};
                    rc = MatchByMessageId(pass->nntp, v->articles, &wanted, old, v->name, pass->requester, &refs);
                    if (OutcomeSum(&refs) > 0) ReportCounters(&refs, "server refs", log);
                }
            }
            if (rc == E_OK) {
                tAddCounters counters{};
                tOverviewFixes fixes{};
                tOverviewJob job;
                job.nntp = pass->nntp;
                job.articles = v->articles;
                job.wanted = &wanted;
                job.seen = old;
                job.counters = &counters;
                job.fixes = &fixes;
                job.useServerNumber = useServerNumber;
                job.indices = pass->indices;
                job.filters = pass->filters;
                // The fetch calls VisitProgress every few thousand articles with this visit as
                // context.
                job.progress = VisitProgress;
                job.progressContext = v;
                rc = FetchOverview(&job, pass->requester);
                // A final commit unless an earlier one failed; any index failure then overrides
                // the fetch's result.
                if (v->indexFailure == E_OK) (void)CommitIndex(v);
                if (v->indexFailure != E_OK) FailVisit(&rc, v->indexFailure);
                if (rc == E_OK) {
                    if (OutcomeSum(&counters) > 0) ReportCounters(&counters, "full article descriptions", log);
                    OverviewFixReport(&fixes, log);
                }
            }
            // Step 9 runs only after a successful fetch, when old holds what was seen.
            if (rc == E_OK) Complete(v, old, current);
        }
    }
    NumbersFree(&wanted);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Group visits

tDiag ExploreGroup(tGroupRow *row, void *passArg, long index, long count) {
    tGroupPass *pass = static_cast<tGroupPass *>(passArg);
    tNntp *nntp = pass->nntp;
    tLog *log = nntp->log;
    tServer *server = nntp->server;
    const char *name = row->groupName.c_str();

    // Unless internet presence is assumed, a failed local-only check ends the visit with E_SOCKET.
    if (!pass->assumeInternetPresent && LocalOnlyCheck() != 0) return E_SOCKET;
    {
        // The prefix is cleared for this one line, so the group's name stands out against the
        // indented visit lines; index 0 of 5 prints "(4 remain)".
        const char *prefix = log ? log->prefix : nullptr;
        if (log) log->prefix = nullptr;
        LogMessage(log, "%s  (%d remain)\n", name, (int)(count - index - 1));
        if (log) log->prefix = prefix;
    }
    // Groups ignored on this server are neither visited nor recorded.
    if (InList(server->ignoreGroup, name)) {
        LogMessage(log, "Group is Ignored on this server, skipping it.\n");
        return E_OK;
    }

    tVisit v;
    v.pass = pass;
    v.server = server;
    v.nntp = nntp;
    v.log = log;
    v.name = name;
    tDiag rc = NewsrcRead(pass->newsrc, name, true, &v.record);
    if (rc != E_OK) {
        LogMessage(log, "Error when loading old numbers from newsrc: %s.\n", DiagText(rc));
        return rc;
    }
    // A record never explored before marks a new group.
    v.isNew = v.record.lastExploreSecs == 0;

    tNumbers current;
    NumbersInit(&current);
    bool listedEmpty = false;
    // With empty groups skipped, a row whose high number is below its low one is treated as empty:
    // no listing, and no XOVER on it.
    if (pass->skipEmptyGroups && row->rangeHigh < row->rangeLow) {
        LogMessage(log, "Considering group as empty.\n");
        listedEmpty = true;
    }
    bool endVisit = false;
    // Numbers are listed only when the record holds old ones; a new or previously empty group
    // wants everything anyway.
    if (NumbersRanges(&v.record.numbers) > 0 && !listedEmpty) rc = ListNumbers(&v, row, &current, &endVisit);
    v.xoverOnEmpty = listedEmpty ? 0 : server->xoverOnEmpty;
    // An ended visit skips steps 6 to 9 but not step 10.
    if (!endVisit) rc = VisitWithRecord(&v, row, &current);
    NumbersFree(&current);

    // Step 10: record the visit. The group's index is committed first, so
    // the record never claims numbers the index lacks: when a commit of the
    // index failed (its transaction lost to a full disk, say) the record is
    // not written, the newsrc keeps what the last progress commit wrote, and
    // the next exploration fetches the rest again. The newsrc itself is
    // committed every few seconds (a crash costs at most a refetch of what
    // those seconds brought).
    if (v.articles && v.indexFailure == E_OK) (void)CommitIndex(&v);
    time_t now = time(nullptr);
    if (v.indexFailure != E_OK) {
        FailVisit(&rc, v.indexFailure);
        // The record is freed without being written when the index failed.
        NewsrcGroupFree(&v.record);
    } else {
        // A new group the server does not have is marked for deletion instead of being recorded as
        // explored.
        if (v.isNew && rc == E_NO_SUCH_GROUP) {
            NewsrcMarkDelete(&v.record);
        } else {
            v.record.lastExploreSecs = (long)now;
            v.record.flags |= NEWSRC_MODIFIED;
        }
        tDiag wrc = NewsrcWrite(pass->newsrc, &v.record);
        if (wrc != E_OK) FailVisit(&rc, wrc);
    }
    // The newsrc is committed at most every NEWSRC_CHECKPOINT_SECONDS during the pass; VisitGroups
    // commits once more at its end.
    if (now - pass->lastCheckpoint >= NEWSRC_CHECKPOINT_SECONDS) {
        tDiag crc = CommitNewsrc(pass, log);
        if (crc != E_OK) FailVisit(&rc, crc);
    }
    if (v.articles) IndicesRelease(v.articles, 0);
    // Only a non-quiet pass turns an ignorable result into E_OK and clears the failed-connect
    // time; a one-group pass returns it as it is.
    if (Ignorable(rc) && !pass->quiet) {
        LogMessage(log, "Ignoring error and continuing with next group.\n");
        {
            std::lock_guard<std::mutex> guard(server->lock);
            server->lastFailedConnectTime = 0;
        }
        rc = E_OK;
    }
    return rc;
}

// The score is the group's last explore time in seconds minus its kilobytes, INT32_MAX minus
// kilobytes when there is no newsrc or record; groups explored long ago and large groups score
// lower. Example: explored at 1000000 with 300 KB gives 999700.
long GroupScore(const tGroupRow *row, void *contextArg) {
    tGroupScoreContext *context = static_cast<tGroupScoreContext *>(contextArg);
    const char *name = row->groupName.c_str();
    long kiloBytes = context->popularity ? GroupKiloBytes(context->popularity, name) : 0;
    long base = INT32_MAX;
    if (context->newsrc) {
        tNewsrcGroup record;
        if (NewsrcRead(context->newsrc, name, false, &record) == E_OK) {
            base = record.lastExploreSecs;
            NewsrcGroupFree(&record);
        }
    }
    return base - kiloBytes;
}

// Writes up to two lines, "Got 12 full article descriptions, 10 new, 2 dup." and, when any x-ref
// counter is set, a "Processed ... x-refs" line; zero counters are left out.
void ReportCounters(const tAddCounters *c, const char *label, tLog *log) {
    std::string text = "Got " + std::to_string(OutcomeSum(c)) + " " + label;
    const struct {
        int value;
        const char *name;
    } outcomes[] = {{c->newArticles, "new"},     {c->dup, "dup"},       {c->phoenix, "phoenix"},
                    {c->reget, "reget"},         {c->alreadyDeleted, "already deleted"},
                    {c->tooOld, "too old"},      {c->filteredOut, "filtered out"},
                    {c->hidden, "hidden"},       {c->bad, "bad"}};
    for (const auto &o : outcomes) {
        if (o.value) text += ", " + std::to_string(o.value) + " " + o.name;
    }
    LogMessage(log, "%s.\n", text.c_str());
    const struct {
        int value;
        const char *name;
    } xrefs[] = {{c->xref.missing, "missing"},     {c->xref.corrupted, "corrupted"},
                 {c->xref.aliases, "aliases"},     {c->xref.self, "self"},
                 {c->xrefNew, "new"},              {c->notActive, "not active"},
                 {c->hadAlready, "had already"},   {c->xref.mismatches, "mismatches"},
                 {c->indexErrors, "index errors"}, {c->additionErrors, "addition errors"},
                 {c->articleDataErrors, "article data errors"}};
    int sum = 0;
    for (const auto &x : xrefs) sum += x.value;
    if (sum == 0) return;
    text = "Processed " + std::to_string(sum) + " x-refs";
    for (const auto &x : xrefs) {
        if (x.value) text += ", " + std::to_string(x.value) + " " + x.name;
    }
    LogMessage(log, "%s.\n", text.c_str());
}

// Seconds until the next exploration after a result; -1 means no rescheduling and 0 is run again
// one second later (ExploreTask), and the same values feed the log's "till next" texts.
int NextExploreDelay(tDiag result) {
    switch (result) {
    case E_OK:
    case E_BAD_AUTH:
    case E_TOO_FEW_ARTICLES:
    case E_ALL_ARTICLES_REFUSED:
    case E_XOVER_REFUSED:
        return 7200;
    case E_SHUTDOWN:
    case E_PATH_TOO_LONG:
    case E_BAD_PROXY_ID:
        return -1;
    case E_OUT_OF_FILES:
    case E_OUT_OF_MEMORY:
    case E_STILL_RUNNING:
        return 60;
    case E_NONE:
        return 0;
    case E_HOST_NOT_FOUND:
    case E_HOST_UNREACHABLE:
    case E_POST_EOFS:
    case E_XOVER_EOFS:
    case E_GROUP_EOFS:
        return 600;
    case E_TCP_REFUSED:
    case E_FORBIDDEN_IP:
    case E_CONNECT_EOFS:
    case E_LIST_REFUSED:
    case E_LIST_REFUSED_TEMP:
    case E_LIST_ACTIVE_TIMEOUTS:
    case E_XGTITLE_TIMEOUTS:
    case E_LIST_TIMEOUTS:
        return 1800;
    case E_SERVER_OVERLOADED:
    case E_NO_CONNECTION:
        return 10;
    case E_TOO_MANY_CONNECTIONS:
    case E_SERVER_MAINTAINED:
    case E_FAILURE_TOO_RECENT:
    case E_XOVER_FAILED:
        return 300;
    case E_NO_GROUPS:
        return 900;
    case E_NO_INTERESTING_GROUPS:
        return 18000;
    case E_NO_ACTIVE_GROUPS:
        return 43200;
    case E_GROUP_REFUSED:
        return 1200;
    case E_ARTICLE_REFUSED:
        return 10800;
    default:
        return 3600;
    }
}

// ---------------------------------------------------------------------------
// One exploration of one server

namespace {

// The state of one ExploreServer call.
struct tExploreRun {
    // The copy being run, its server and the server's stored state; logPath doubles as the
    // requester's name.
    tExplore *e = nullptr;
    tServer *server = nullptr;
    // Points at a local spare when the server keeps no dynamic state, so the statistics always
    // have a target.
    tServerDynamic *dyn = nullptr;
    tLog log{};
    char logPath[SERVER_NAME_MAX + 16] = {};
    tRequester requester{};
    tServerConnection *sc = nullptr;
    tNntp *nntp = nullptr;
    tActualList actual{};
    // These flags tell step 11 what is still open and must be closed.
    bool actualOpen = false;
    tDb newsrc{};
    bool newsrcOpen = false;
    tListQuery query{};
    // Set when only new groups (or one group) were asked for, clear after a full sweep.
    bool newOnly = false;
    // Articles obtained in minimal mode, up to 20.
    int samples = 0;
    int resourceExhaustions = 0;
};

// Reads each active group's record and writes it back, so every active group has a record in the
// newsrc.
int StoreInNewsrc(tGroupRow *row, void *context, long, long) {
    tNewsrcGroup record;
    tDiag rc = NewsrcRead(static_cast<tDb *>(context), row->groupName.c_str(), true, &record);
    if (rc != E_OK) return rc;
    return NewsrcWrite(static_cast<tDb *>(context), &record);
}

// Every group counts as listed even when the settings refuse it, so ListResult can tell "nothing
// interesting" from "nothing listed".
int AddNewsrcGroup(tNewsrcGroup *record, void *context) {
    tExploreRun *r = static_cast<tExploreRun *>(context);
    tDiag rc = ActualAddName(&r->actual, record->groupName);
    r->query.listed++;
    // A name the settings refuse now simply is not explored.
    if (rc == E_GROUP_UNWANTED || rc == E_BAD_GROUP_NAME || rc == E_TREE_DUPLICATE) return E_OK;
    return rc;
}

// Why a full groups.yes sweep is due, or null.
const char *SweepReason(tExploreRun *r) {
    // A full sweep is due when requested, when the last scan time is unknown, when
    // etc/mergator.ini changed since (unless it is being updated), after more than a day (86401
    // seconds), or when the newsrc holds no groups.
    if (r->e->sweepRequested) return "requested";
    int32_t last = r->dyn->lastGroupYesScanTime;
    if (last == 0) return "last groups.yes scan time not known";
    struct stat st;
    if (!updateMergatorIni && stat("etc/mergator.ini", &st) == 0 && st.st_mtime >= last) return "etc/mergator.ini updated";
    if (time(nullptr) - last >= 86401) return "last groups.yes scan is old";
    long count = NewsrcCount(&r->newsrc);
    if (count == 0) return "no groups in newsrc file";
    return nullptr;
}

// Commits the full group list after the group list phase learnt groups.
tDiag CommitGroupList(tExploreRun *r, long lossMark) {
    // Without a full group list there is nothing to commit.
    if (!r->e->groupList) return E_OK;
    tDiag rc = GroupListCommit(r->e->groupList, lossMark);
    if (rc != E_OK) LogMessage(&r->log, "Could not commit the group list: %s.\n", DiagText(rc));
    return rc;
}

// Step 5 and 6: the group list into the actual list.
tDiag GroupListPhase(tExploreRun *r, bool retry) {
    tExplore *e = r->e;
    tLog *log = &r->log;
    // One group: only that name enters the actual list, counts as newOnly, and no newsrc is opened
    // here.
    if (e->oneGroup[0]) {
        tDiag rc = ActualAddName(&r->actual, e->oneGroup);
        if (rc != E_OK) LogMessage(log, "Group %s cannot be explored: %s.\n", e->oneGroup, DiagText(rc));
        r->query.listed++;
        r->newOnly = true;
        return E_OK;
    }
    time_t start = time(nullptr);
    // The group list's loss count is taken before any query and passed to its commit.
    long groupListLosses = e->groupList ? GroupListLosses(e->groupList) : 0;
    // Minimal mode works without the newsrc.
    if (!e->minimal && !r->newsrcOpen) {
        tDiag rc = NewsrcOpen(&r->newsrc, r->server->diskName, log);
        if (rc != E_OK) return SetDiag(r->nntp, rc, "Could not read old ranges from newsrc");
        r->newsrcOpen = true;
    }
    // Minimal mode and a retry always sweep the whole list.
    bool sweep = e->minimal || retry;
    if (!sweep) {
        const char *reason = SweepReason(r);
        if (reason) {
            LogMessage(log, "Performing a full groups.yes sweep (%s).\n", reason);
            sweep = true;
        }
    }
    if (!sweep) {
        // The groups already in the newsrc fill the actual list before the server is asked for new
        // ones.
        int rc = NewsrcForEachGroup(&r->newsrc, AddNewsrcGroup, r, log, false);
        if (rc < 0) return (tDiag)rc;
        LogMessage(log, "Last full groups.yes sweep is recent, asking about new groups only.\n");
        r->query.pattern = "*";
        r->query.since = start;
        rc = QueryGroupList(&r->query);
        // since is cleared again, so the full sweep below sends no time.
        r->query.since = 0;
        if (rc == E_OK) {
            r->newOnly = true;
            return CommitGroupList(r, groupListLosses);
        }
        // Any other failure of the new-groups query falls back to a full sweep.
        if (rc == E_SHUTDOWN) return E_SHUTDOWN;
        LogMessage(log, "Error during NEWGROUPS: %s.\n", DiagText((tDiag)rc));
    }

    static const char *const all[] = {"*", nullptr};
    // The groups.yes patterns of the full list, or "*" when it has none.
    const char *const *patterns = e->groupList && e->groupList->yes && e->groupList->yes[0] ? e->groupList->yes : all;
    for (int i = 0; patterns[i]; i++) {
        r->query.pattern = patterns[i];
        tDiag rc = QueryGroupList(&r->query);
        if (rc != E_OK) {
            LogMessage(log, "Error during groups.yes sweep: %s.\n", DiagText(rc));
            return rc;
        }
    }
    // A retry's full sweep clears the always-list flag that VisitGroups set.
    if (retry) r->server->flags.fetch_and(~SF_ALWAYS_LIST);
    if (!e->minimal) {
        // The groups learnt are made durable before the sweep's time is
        // recorded: a crash never leaves a recent sweep time with groups
        // that the full list lost.
        tDiag rc = CommitGroupList(r, groupListLosses);
        if (rc != E_OK) return rc;
        rc = ActualForEachActive(&r->actual, StoreInNewsrc, &r->newsrc);
        if (rc != E_OK && rc != E_NO_ACTIVE_GROUPS) {
            LogMessage(log, "Error when storing active groups to newsrc file: %s.\n", DiagText(rc));
            return rc;
        }
        rc = NewsrcCheckpoint(&r->newsrc);
        if (rc != E_OK) {
            LogMessage(log, "Could not commit the newsrc: %s.\n", DiagText(rc));
            return rc;
        }
        // The sweep time is stored only after both commits succeeded.
        r->dyn->lastGroupYesScanTime = (int32_t)start;
    }
    r->newOnly = false;
    return E_OK;
}

// Step 7: the listgroupGroup names, the LIST cache and the list in the log.
void ListReport(tExploreRun *r) {
    tLog *log = &r->log;
    // Each listgroupGroup name is added whatever the server listed, and counts as listed when it
    // was added.
    char **names = IniStrings(r->server->listgroupGroup);
    for (int i = 0; names && names[i]; i++) {
        LogMessage(log, "Added group %s to list.\r\n", names[i]);
        if (ActualAddName(&r->actual, names[i]) == E_OK) r->query.listed++;
    }
    (void)ListCacheRemove(r->server);
    // A one-group exploration logs no list.
    if (r->e->oneGroup[0]) return;
    long all = ActualCount(&r->actual);
    long active = ActualActiveCount(&r->actual);
    bool allListed = false;
    // New groups and small lists (up to 299) are logged in full; a larger list logs only its
    // active groups.
    if (r->newOnly) {
        LogMessage(log, "New groups on server:\n");
        ActualListStates(&r->actual, true);
    } else if (all <= 0 || r->e->minimal) {
        LogMessage(log, "Total unique and clean groups: %ld\n", all < 0 ? 0 : all);
        ActualListStates(&r->actual, true);
        allListed = true;
    } else if (all > 299) {
        LogMessage(log, "Active groups present on server:\n");
        ActualListStates(&r->actual, false);
    } else {
        LogMessage(log, "Groups present on server: %ld\n", all);
        ActualListStates(&r->actual, true);
        allListed = true;
    }
    // After a full listing the active groups follow as a list of their own.
    if (allListed && active > 0) {
        LogMessage(log, "Active groups present on server:\n");
        ActualListStates(&r->actual, false);
    }
}

// Step 8: the result of the group list.
tDiag ListResult(tExploreRun *r) {
    tLog *log = &r->log;
    long all = ActualCount(&r->actual);
    // An empty list is E_NO_INTERESTING_GROUPS when something was listed but refused, else
    // E_NO_GROUPS.
    if (all <= 0) return r->query.listed != 0 ? E_NO_INTERESTING_GROUPS : E_NO_GROUPS;
    long active = ActualActiveCount(&r->actual);
    if (active > 0 && !r->e->oneGroup[0] && !r->newOnly) {
        long fullActive = r->e->groupList ? GroupCount(r->e->groupList, true) : 0;
        // Integer percentages, 0 when the full list has no active groups: 30 active of 120 offered
        // is 25%.
        LogMessage(log, "%ld active groups are %ld%% of total offered and satisfy %ld%% of demand.\n", active,
                   active * 100 / all, fullActive > 0 ? active * 100 / fullActive : 0);
    }
    if (r->e->oneGroup[0]) return E_OK;
    bool enough = false;
    tGroupListIterator it;
    // The list counts as enough when any iterated group's range spans at least ten numbers (high −
    // low ≥ 9); otherwise E_TOO_FEW_ARTICLES.
    if (GroupIterStart(&it, &r->actual.list, false, 0, nullptr, nullptr, true) == E_OK) {
        while (!enough && GroupIterNext(&it) > 0) enough = it.row.rangeHigh - it.row.rangeLow >= 9;
        GroupIterEnd(&it);
    }
    return enough ? E_OK : E_TOO_FEW_ARTICLES;
}

// Step 9: minimal mode samples a few articles.
tDiag Sample(tExploreRun *r) {
    tLog *log = &r->log;
    tNntp *nntp = r->nntp;
    struct tCandidate {
        std::string name;
        long high;
    };
    // Candidates are groups whose high number is set and not below the low one; each is sampled
    // from its high number down.
    std::vector<tCandidate> groups;
    long listedGroups = 0;
    tGroupListIterator it;
    if (GroupIterStart(&it, &r->actual.list, false, 0, nullptr, nullptr, true) == E_OK) {
        while (GroupIterNext(&it) > 0) {
            listedGroups++;
            if (it.row.rangeHigh != 0 && it.row.rangeHigh >= it.row.rangeLow)
                groups.push_back({it.row.groupName, it.row.rangeHigh});
        }
        GroupIterEnd(&it);
    }
    int abandoned = 0;
    // Sampling stops after 20 articles or 100 abandoned groups.
    for (size_t g = 0; g < groups.size() && r->samples < 20 && abandoned < 100; g++) {
        long high = groups[g].high;
        const char *name = groups[g].name.c_str();
        int failures = 0;
        for (;;) {
            if (ShutdownRequested()) return E_SHUTDOWN;
            LogMessage(log, "\nSampling article %ld from %s\n", high, name);
            // Without a sampler every attempt counts as refused.
            tDiag rc = exploreSample ? exploreSample(nntp, name, high) : E_ARTICLE_REFUSED;
            if (rc == E_OK) {
                r->samples++;
                break;
            }
            if (rc == E_SHUTDOWN) return E_SHUTDOWN;
            LogMessage(log, "Failed to obtain sample article: %s.\n", DiagText(rc));
            if (!NntpConnected(nntp)) {
                abandoned++;
                break;
            }
            if (++failures > 10) {
                LogMessage(log, "Not trying to get an article from %s anymore.\n", name);
                abandoned++;
                break;
            }
            // Only a deleted article is worth stepping back from; any other failure abandons the
            // group.
            if (rc != E_ARTICLE_DELETED) {
                abandoned++;
                break;
            }
            char line[512];
            // LAST moves the server's pointer back: 422 means no earlier article, and 223 gives
            // the number to try next.
            if (SendCommand(nntp, "LAST\r\n") < 0 || ReadResponse(nntp, line, sizeof line, 60, "LAST response") < 0) {
                abandoned++;
                break;
            }
            int code = ReplyCode(line);
            if (code == 422) {
                abandoned++;
                break;
            }
            if (code == 223) {
                int c;
                long number;
                // The same number again, or an unreadable answer, abandons the group.
                if (sscanf(line, "%d %ld", &c, &number) == 2 && number != high) {
                    high = number;
                    continue;
                }
                abandoned++;
                break;
            }
            // Any other answer tries the number below.
            high--;
        }
    }
    if (r->samples == 0) return E_ALL_ARTICLES_REFUSED;
    // Too few means fewer than 20 samples and fewer than a quarter of the listed groups: 8 samples
    // of 40 groups fail, 12 pass.
    if (r->samples < 20 && r->samples < listedGroups / 4.0) return E_TOO_FEW_ARTICLES;
    return E_OK;
}

// Step 10: the group visits.
tDiag VisitGroups(tExploreRun *r, bool retried, bool *retryList) {
    tExplore *e = r->e;
    tLog *log = &r->log;
    tServer *server = r->server;
    *retryList = false;
    // The newsrc may be closed here, in one-group mode or after a pass closed it before a retry.
    if (!r->newsrcOpen) {
        tDiag rc = NewsrcOpen(&r->newsrc, server->diskName, log);
        if (rc != E_OK) return SetDiag(r->nntp, rc, "Could not read old ranges from newsrc");
        r->newsrcOpen = true;
    }
    long inNewsrc = NewsrcCount(&r->newsrc);
    tDiag rc;
    // Groups are visited when the query listed any or the newsrc holds none; otherwise every known
    // group seems to have vanished.
    if (r->query.listed != 0 || inNewsrc == 0) {
        if (!e->oneGroup[0]) {
            tNewsrcSweep sweep;
            sweep.serverId = server->id;
            sweep.zombies = server->zombies;
            sweep.indices = e->indices;
            sweep.actual = &r->actual;
            sweep.newsrc = &r->newsrc;
            sweep.log = log;
            sweep.fullList = e->groupList;
            // Newsrc groups are swept and the actual list scored before the visits, except in
            // one-group mode.
            int swept = NewsrcForEachGroup(&r->newsrc, NewsrcSweepGroup, &sweep, log, false);
            if (swept == E_SHUTDOWN) return E_SHUTDOWN;
            if (sweep.deleted || sweep.errors) LogMessage(log, "\n");
            tGroupScoreContext score{&r->newsrc, e->popularity};
            (void)ActualScore(&r->actual, GroupScore, &score);
        }
        int filterCount = 0;
        const tArticleHooks *filters = nullptr;
        // Filters are loaded only when filtering is on and a load hook is set, and are released
        // after the pass.
        if ((alwaysFilter || server->filterArticles) && exploreFilters.load) {
            filters = exploreFilters.load(e, log, &filterCount);
            if (filterCount > 0) LogMessage(log, "Have %d filters.\n", filterCount);
        }
        tGroupPass pass;
        pass.nntp = r->nntp;
        pass.indices = e->indices;
        pass.newsrc = &r->newsrc;
        pass.skipEmptyGroups = e->skipEmptyGroups;
        pass.useServerNumber = e->useServerNumber;
        // A one-group pass is quiet: fewer log lines and ignorable results returned as they are.
        pass.quiet = e->oneGroup[0] != 0;
        pass.filters = filters;
        pass.requester = &r->requester;
        pass.assumeInternetPresent = e->assumeInternetPresent;
        // The checkpoint time and newsrc loss count at the start are the baselines CommitNewsrc
        // compares against.
        pass.lastCheckpoint = time(nullptr);
        pass.newsrcLosses = DbLosses(&r->newsrc);
        // Each visit's lines are indented by a tab; the prefix is cleared again after the pass.
        log->prefix = "\t";
        rc = ActualForEachActive(&r->actual, ExploreGroup, &pass);
        log->prefix = nullptr;
        if (filters && exploreFilters.release) exploreFilters.release(filters);
        // No active groups is recorded on the connection as its result.
        if (rc == E_NO_ACTIVE_GROUPS) SetDiag(r->nntp, E_NO_ACTIVE_GROUPS, nullptr);
        if (quitAfter) Quit(r->nntp);
        // The closing commit replaces only a success or "no active groups".
        tDiag committed = CommitNewsrc(&pass, log);
        if (committed != E_OK && (rc == E_OK || rc == E_NO_ACTIVE_GROUPS)) rc = committed;
        NewsrcClose(&r->newsrc);
        r->newsrcOpen = false;
        r->resourceExhaustions += pass.resourceExhaustions;
        return rc;
    }
    // Nothing listed although the newsrc holds groups.
    long count = ActualCount(&r->actual);
    // Nothing listed must mean an empty actual list; anything else is an internal error.
    if (count != 0) Panic("GroupsActualTotalCount (gap) == 0", __FILE__, __LINE__);
    char line[512];
    rc = E_NO_GROUPS;
    // CHECK for a non-existent article serves as a probe: an answer of 480 means the server wants
    // authentication before it lists groups.
    bool answered = SendCommand(r->nntp, "CHECK <0>\r\n") >= 0 &&
                    ReadResponse(r->nntp, line, sizeof line, 60, "CHECK response") >= 0;
    if (answered && ReplyCode(line) == 480) {
        rc = FailWithLog(r->nntp, E_BAD_AUTH, "Authentication required to get a non-empty group list");
    } else if (server->listPreferred || (server->flags.load() & SF_ALWAYS_LIST) || retried) {
        // No retry when LIST is preferred, the list is already always asked, or this is the retry.
        rc = FailWithLog(r->nntp, E_NO_GROUPS, "All groups vanished from server - will rescan later");
    } else {
        LogMessage(log, "All groups vanished from server - checking full list.\n");
        // Otherwise the server is marked to always list, and the caller repeats the group list
        // phase with a full sweep.
        server->flags.fetch_or(SF_ALWAYS_LIST);
        *retryList = true;
        return E_OK;
    }
    // Both failure results end the conversation.
    Quit(r->nntp);
    return rc;
}

}  // namespace

// Explores e's server once; returns the result that decides the next exploration.
tDiag ExploreServer(tExplore *e) {
    tServer *server = e->server;
    if (!server) Panic("explore->server", __FILE__, __LINE__);
    // The copy's servers, or the server's own when the copy names none.
    tServers *servers = e->servers ? e->servers : server->servers;
    if (ShutdownRequested()) return E_SHUTDOWN;
    tServerDynamic spare;
    tExploreRun run;
    tExploreRun *r = &run;
    r->e = e;
    r->server = server;
    r->dyn = server->dynamic ? server->dynamic : &spare;
    time_t now = time(nullptr);
    bool skipped = false;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        // Only one exploration per server runs at a time; a second returns E_STILL_RUNNING.
        if (server->exploreState) return E_STILL_RUNNING;
        // A deferred whole-server exploration is skipped once when the last one succeeded less
        // than 6000 seconds ago; the deferral is cleared either way.
        if (e->deferred && !e->oneGroup[0]) {
            e->deferred = 0;
            skipped = r->dyn->lastExploreDiag == E_OK && now - r->dyn->lastExploreTime < 6000;
        }
        if (!skipped) server->exploreState = e;
    }
    if (skipped) {
        // Minimal mode still counts the server, or the run would never end.
        if (e->minimal) ServerExplored(servers);
        return E_OK;
    }

    tDiag rc = E_OK;
    bool logOpen = false;
    // A name too long for the log path, or a log that cannot be opened, skips the connection and
    // the group steps; messages then go to the journal.
    if (snprintf(r->logPath, sizeof r->logPath, "explore/%s", server->diskName) >= (int)sizeof r->logPath) {
        rc = E_PATH_TOO_LONG;
    } else if (LogOpen(&r->log, r->logPath, EXPLORE_LOG_MAX_SIZE) != E_OK) {
        rc = E_OUT_OF_FILES;
    } else {
        logOpen = true;
    }
    tLog *log = logOpen ? &r->log : Journal(servers);
    r->requester = tRequester{r->logPath, priorityExplore, KIND_EXPLORE};

    if (logOpen) {
        // Step 3: the header.
        tServerDynamic *d = r->dyn;
        char text[96];
        if (e->oneGroup[0]) {
            LogMessage(log, "Exploring group %s\n", e->oneGroup);
        } else {
            LogMessage(log, "Exploring all groups.\n");
        }
        if (d->okExplores || d->failedExplores)
            LogMessage(log, "Had %d ok explores and %d failed explores.\n", d->okExplores, d->failedExplores);
        const struct {
            int32_t when;
            const char *format;
        } times[] = {{d->lastExploreTime, "Last explore was %s ago.\n"},
                     {d->lastOkExploreTime, "Last OK explore was %s ago.\n"},
                     {d->lastFailedExploreTime, "Last failed explore was %s ago.\n"}};
        for (const auto &t : times) {
            if (!t.when) continue;
            Duration(text, sizeof text, now - t.when);
            LogMessage(log, t.format, text);
        }
        if (d->lastExploreDiag != E_OK && d->lastExploreDiag != E_NONE) {
            Duration(text, sizeof text, NextExploreDelay(d->lastExploreDiag));
            LogMessage(log, "Last explore ended with status '%s' (%s till next).\n", DiagText(d->lastExploreDiag),
                       text);
        }

        // Step 4: a connection and a fresh actual list.
        LogMessage(log, "Requesting a connection to %s.\n", server->displayName);
        rc = RequestConnection(server, &r->requester, log, -1, CancelSocketGet(), &r->sc);
        if (rc != E_OK) r->sc = nullptr;
    }
    if (r->sc) {
        r->nntp = &r->sc->nntp;
        // The traffic counters are reset so the closing report covers this run only.
        r->nntp->bytesSent = 0;
        r->nntp->bytesReceived = 0;
        r->nntp->reconnects = 0;
        // What the server promises, once per run. A server that broke the
        // conversation over it gets a new one and is not asked again.
        tDiag learnt = LearnCapabilities(r->nntp, log);
        // A failed CAPABILITIES exchange leaves the conversation out of step, so the socket is
        // closed and opened again; a failed reconnection is only logged.
        if (learnt != E_OK && learnt != E_SHUTDOWN) {
            LogMessage(log, "CAPABILITIES not read: %s.\n", DiagText(learnt));
            NntpCloseSocket(r->nntp);
            learnt = Reconnect(r->nntp, GROUPSEL_RECONNECT_TIMEOUT, CancelSocketGet(), &r->requester);
            if (learnt != E_OK) LogMessage(log, "Reconnection failed: %s.\n", DiagText(learnt));
        }
        rc = ActualListCreate(&r->actual, server->diskName, log, e->groupList, server->id);
        if (rc == E_OK) {
            r->actualOpen = true;
            r->query.nntp = r->nntp;
            r->query.requester = &r->requester;
            r->query.actual = &r->actual;
            bool retried = false;
            // Runs at most twice: VisitGroups may ask once for the group list again with a full
            // sweep.
            for (;;) {
                rc = GroupListPhase(r, retried);
                if (rc != E_OK) break;
                ListReport(r);
                rc = ListResult(r);
                bool empty = rc == E_NO_GROUPS || rc == E_NO_INTERESTING_GROUPS;
                // Minimal mode samples instead of visiting, and skips sampling when the list is
                // empty.
                if (e->minimal) {
                    if (!empty) rc = Sample(r);
                    break;
                }
                bool retryList = false;
                tDiag visited = VisitGroups(r, retried, &retryList);
                if (retryList && !retried) {
                    retried = true;
                    continue;
                }
                // A list without groups keeps its own result.
                if (!empty || visited == E_SHUTDOWN || visited == E_BAD_AUTH) rc = visited;
                break;
            }
        }
        // Step 11.
        if (r->newsrcOpen) NewsrcClose(&r->newsrc);
        if (r->actualOpen) ActualListClose(&r->actual);
        // Minimal mode and a refused LIST end the conversation.
        if (e->minimal || rc == E_LIST_REFUSED) Quit(r->nntp);
        LogMessage(log, "Connection %sclosed.\n", NntpConnected(r->nntp) ? "not " : "");
        LogMessage(log, "Did %d TCP reconnects, sent %ld, got %ld bytes.\n", r->nntp->reconnects,
                   (long)r->nntp->bytesSent, (long)r->nntp->bytesReceived);
        if (r->resourceExhaustions)
            LogMessage(log, "Had %d resource exhaustions%s.\n", r->resourceExhaustions,
                       rc != E_OK ? ", but ignoring them" : "");
        // The run's log closes below, so the connection logs to the journal again.
        r->nntp->log = Journal(servers);
    } else if (r->newsrcOpen) {
        NewsrcClose(&r->newsrc);
    }

    // Step 12.
    int delay = NextExploreDelay(rc);
    if (logOpen) {
        // Minimal, one-group and unrescheduled results are logged without the next exploration
        // time.
        if (e->minimal || e->oneGroup[0] || delay < 0) {
            LogMessage(log, "Result: %s.\n", DiagText(rc));
        } else {
            char text[96];
            Duration(text, sizeof text, delay);
            LogMessage(log, "Result: %s, next exploration in %s.\n", DiagText(rc), text);
        }
        LogClose(&r->log);
        // A server that gave no sample could not be used: its log goes to
        // the shared log of unusable servers (and to the copy path).
        if (e->minimal && r->samples == 0 && rc != E_SHUTDOWN && e->unusableLog)
            (void)AppendLogCopy(e->unusableLog, r->logPath);
        // The whole log is read into memory and written to copyPath/diskName; a file that cannot
        // be opened skips the copy.
        if (e->minimal && r->samples == 0 && rc != E_SHUTDOWN && e->copyPath) {
            std::string target = std::string(e->copyPath) + "/" + server->diskName;
            std::string content;
            if (FILE *in = fopen(r->logPath, "rb")) {
                char buffer[8192];
                size_t n;
                while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) content.append(buffer, n);
                fclose(in);
                if (FILE *out = fopen(target.c_str(), "wb")) {
                    fwrite(content.data(), 1, content.size(), out);
                    fclose(out);
                }
            }
        }
    }

    // Step 13.
    std::string text = r->nntp ? r->nntp->diagText : DiagText(rc);
    {
        // The result text is taken from the connection's diagnosis when there was a connection,
        // else from the result itself.
        std::lock_guard<std::mutex> guard(server->lock);
        // Clearing exploreState under the lock lets the next exploration of the server start.
        server->exploreState = nullptr;
        // One-group runs and shutdowns leave the server's statistics unchanged.
        if (!e->oneGroup[0] && rc != E_SHUTDOWN) {
            tServerDynamic *d = r->dyn;
            int32_t at = (int32_t)time(nullptr);
            d->lastExploreDiag = rc;
            d->lastExploreTime = at;
            // "No active groups" counts as a successful exploration.
            if (rc == E_OK || rc == E_NO_ACTIVE_GROUPS) {
                d->lastOkExploreTime = at;
                d->okExplores++;
            } else {
                d->failedExplores++;
                d->lastFailedExploreDiag = rc;
                d->lastFailedExploreTime = at;
            }
        }
    }
    // A whole-server run counts the server in minimal mode and, unless shutting down, appends its
    // result line and saves the dynamic state.
    if (!e->oneGroup[0]) {
        if (e->minimal) ServerExplored(servers);
        if (rc != E_SHUTDOWN) {
            AppendResultLine(servers, server, text.c_str());
            if (server->dynamic) (void)SaveServersDynamic(servers);
        }
    }
    // The connection is released last, after every use of r->nntp above.
    if (r->sc) ReleaseConnection(r->sc, 1);
    return rc;
}

// ---------------------------------------------------------------------------
// Scheduling

tDiag ScheduleExplore(tServer *server, const tExplore *templ) {
    // The template is not changed; its copy gets the servers, the server and a reference to it.
    tServers *servers = templ->servers ? templ->servers : server->servers;
    tLog *log = Journal(servers);
    // A template must name no server, and a periodic exploration cannot be for one group.
    if (templ->server) Panic("!template->server", __FILE__, __LINE__);
    if (templ->periodic && templ->oneGroup[0]) Panic("!(periodic && oneGroup)", __FILE__, __LINE__);
    tExplore *copy = new (std::nothrow) tExplore(*templ);
    if (!copy) {
        LogMessage(log, "Out of memory to allocate tExplore structure for server %s.\n", server->displayName);
        return E_OUT_OF_MEMORY;
    }
    copy->servers = servers;
    // Scheduled copies never sync article numbers with the server.
    copy->useServerNumber = 0;
    // The reference taken here is dropped by FreeCopy or ExploreReleaseAll.
    ServerRef(server);
    copy->server = server;
    tScheduler *scheduler = servers && servers->scheduler ? servers->scheduler : &taskScheduler;

    std::unique_lock<std::mutex> guard(server->lock);
    // A server has at most one periodic task; a second periodic request changes nothing.
    if (copy->periodic && server->exploreTask != 0) {
        guard.unlock();
        ServerRelease(server);
        delete copy;
        return E_STILL_RUNNING;
    }
    // A whole-server request with a periodic task present forces that task to run instead of
    // scheduling another copy; if forcing fails, a copy is scheduled after all.
    if (!copy->periodic && !copy->oneGroup[0] && server->exploreTask != 0) {
        if (TaskForce(scheduler, server->exploreTask) > 0) {
            guard.unlock();
            ServerRelease(server);
            delete copy;
            return E_OK;
        }
    }
    // The copy is registered before scheduling, so FreeCopy below can take it out again.
    Register(copy);
    int handle = TaskSchedule(scheduler, ExploreTask, copy, nullptr, time(nullptr), &taskCategories[TC_EXPLORE],
                              server->displayName, 0);
    if (handle < 0) {
        // The lock is released first because FreeCopy locks the same server mutex.
        guard.unlock();
        LogMessage(log, "Could not schedule explore task for server %s.\n", server->displayName);
        // Cleared so FreeCopy does not zero the handle of an existing task.
        copy->periodic = 0;
        FreeCopy(copy);
        return E_OUT_OF_MEMORY;
    }
    // Only a periodic copy's handle is kept; it is stored while the lock is still held.
    if (copy->periodic) server->exploreTask = handle;
    return E_OK;
}

// Returns the time of the next run, or 0 after freeing the copy.
time_t ExploreTask(void *argument, void *) {
    tExplore *e = static_cast<tExplore *>(argument);
    tDiag rc = ExploreServer(e);
    if (e->periodic && !e->minimal && !ShutdownRequested()) {
        int delay = NextExploreDelay(rc);
        // A delay of 0 still waits one second; a negative one ends the periodic task.
        if (delay >= 0) return time(nullptr) + (delay > 0 ? delay : 1);
    }
    // A one-group exploration that found the server busy is not lost: it
    // waits for the running exploration to end.
    if (!e->periodic && e->oneGroup[0] && rc == E_STILL_RUNNING && !ShutdownRequested())
        return time(nullptr) + NextExploreDelay(E_STILL_RUNNING);
    // Every copy that is not run again is freed here, which also clears a periodic copy's task
    // handle.
    FreeCopy(e);
    return 0;
}

// Frees every registered copy, clearing its server's task handle (for periodic copies) and
// exploreState.
void ExploreReleaseAll() {
    std::set<tExplore *> left;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        // The set is taken out under the lock and the copies are freed outside it.
        left.swap(registry);
    }
    for (tExplore *e : left) {
        if (e->server) {
            {
                std::lock_guard<std::mutex> guard(e->server->lock);
                if (e->periodic) e->server->exploreTask = 0;
                e->server->exploreState = nullptr;
            }
            ServerRelease(e->server);
        }
        delete e;
    }
}
