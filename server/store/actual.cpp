/*
 * Builds one server's group list from its LIST answer as a fresh database file under
 * ACTUAL_DIRECTORY. Each added group is also looked up in the full list, inserting it there if
 * needed, which supplies the stored spelling of its name and its active flag. ActualListCreate
 * must come first; the adds follow, then ActualCommit, then ActualScore and ActualForEachActive,
 * which walks the active groups in score order. The active count is cached in activeCount, where
 * -1 means unknown, and every add resets it.
 */
#include "server/store/actual.h"

#include "lib/crc32.h"
#include "lib/dirwalk.h"
#include "lib/files.h"
#include "lib/strings.h"
#include "server/store/sqltext.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Removes a list file: its journal first, so that no journal outlives its
// database.
static void RemoveListFile(const std::string &path) {
    (void)FileRemove((path + JOURNAL_SUFFIX).c_str());
    (void)FileRemove(path.c_str());
}

tDiag ActualListCreate(tActualList *actual, const char *diskName, tLog *log, tGroupList *fullList, long serverId) {
    actual->log = log;
    actual->fullList = fullList;
    actual->activeCount = -1;
    actual->serverId = serverId;
    tDiag diag = CreateDirectoryChecked(ACTUAL_DIRECTORY, log);
    if (diag < 0) return diag;
    std::string path = std::string(ACTUAL_DIRECTORY) + "/" + diskName;
    // Disk names compare without regard to case: an old list under another
    // spelling of the same name goes as well.
    std::string found;
    // FindFileNoCase keeps finding a file that could not be removed, so the bound of 16 is what
    // ends the loop in that case.
    for (int i = 0; i < 16 && FindFileNoCase(ACTUAL_DIRECTORY, diskName, JOURNAL_SUFFIX, &found); i++) RemoveListFile(found);
    RemoveListFile(path);
    // A journal or list that survives the removal fails the create with E_CANNOT_OPEN_FILE, after
    // one log line.
    if (FileExists((path + "-journal").c_str())) {
        LogMessage(log, "Cannot delete the %s file.\n", (path + "-journal").c_str());
        return E_CANNOT_OPEN_FILE;
    }
    if (FileExists(path.c_str())) {
        LogMessage(log, "Cannot delete the %s file.\n", path.c_str());
        return E_CANNOT_OPEN_FILE;
    }
    // The new list gets the full list's yes and noByPattern patterns, so both lists select the
    // same groups.
    tGroupWants wants;
    wants.yes = fullList->yes;
    wants.noByPattern = fullList->noByPattern;
    return GroupListOpen(path.c_str(), &actual->list, log, &wants, fullList->shutdownFlag);
}

void ActualListClose(tActualList *actual) { GroupListClose(&actual->list); }

tDiag ActualAdd(tActualList *actual, const char *name, long low, long high, int listingFlags) {
    int fullFlags = 0;
    std::string stored;
    // GL_INSERT adds the name to the full list when it is missing. stored receives the full list's
    // spelling, which is the one written into the row.
    tDiag diag = GroupLookup(actual->fullList, name, GL_INSERT, &fullFlags, false, false, &stored, actual->serverId);
    if (diag < 0) return diag;
    // Only GF_ACTIVE comes from the full list; the posting bits come from the listing. Example:
    // active there, "y" here gives GF_ACTIVE|GF_POSTING.
    int flags = (fullFlags & GF_ACTIVE) | listingFlags;
    tSqlText sql("INSERT OR IGNORE INTO fgl VALUES(%ld,%Q,%lu,NULL,0,0,0,0,0,%d,%ld,%ld,0,%ld);", (long)time(nullptr),
                 stored.c_str(), (unsigned long)Crc32StringLower(stored.c_str()), flags, low, high, actual->serverId);
    if (!sql.text) return E_OUT_OF_MEMORY;
    // Reset before the insert runs, so even a failed insert leaves the count to be computed again.
    actual->activeCount = -1;
    if ((diag = DbExec(&actual->list.db, sql.text)) < 0) return diag;
    // The actual list belongs to one exploration task: the change count is
    // this statement's.
    return sqlite3_changes(actual->list.db.db) > 0 ? E_OK : E_TREE_DUPLICATE;
}

// Reads one whole decimal token.
static bool ParseNumberToken(const char *token, long *value) {
    // The value is parsed into an int and widened to long, and the whole token must be used:
    // "123x" or a null token fails.
    int number = 0;
    const char *end = token ? ParseInt(token, &number) : nullptr;
    if (!end || *end) return false;
    *value = number;
    return true;
}

tDiag ActualAddListLine(tActualList *actual, const char *line) {
    std::string copy(line);
    char *name = nullptr, *high = nullptr, *low = nullptr, *flag = nullptr;
    char *rest = NextToken(copy.data(), &name);
    if (!rest) return E_STRING_EMPTY;
    // A missing high or low leaves its token null, which ParseNumberToken rejects with
    // E_NUMBER_CORRUPTED.
    if ((rest = NextToken(rest, &high)) != nullptr && (rest = NextToken(rest, &low)) != nullptr)
        (void)NextToken(rest, &flag);
    long highNumber = 0, lowNumber = 0;
    if (!ParseNumberToken(high, &highNumber) || !ParseNumberToken(low, &lowNumber)) return E_NUMBER_CORRUPTED;
    // A flag of "m" means moderated and posting, "y" means posting only, and anything else or no
    // flag sets no posting bits.
    int flags = 0;
    if (flag && *flag == 'm')
        flags = GF_POSTING | GF_MODERATED;
    else if (flag && *flag == 'y')
        flags = GF_POSTING;
    return ActualAdd(actual, name, lowNumber, highNumber, flags);
}

// With the range 0 0, ActualListStates later prints the group as "- - -".
tDiag ActualAddName(tActualList *actual, const char *name) { return ActualAdd(actual, name, 0, 0, GF_POSTING); }

tDiag ActualCommit(tActualList *actual) { return DbCheckpoint(&actual->list.db); }

tDiag ActualScore(tActualList *actual, tActualScoreFn function, void *context) {
    // The rows are read first and scored afterwards: no update runs while
    // the walk's statement is pending.
    std::vector<std::pair<std::string, long>> scores;
    tGroupListIterator iterator;
    tDiag diag = GroupIterStart(&iterator, &actual->list, true, 0, nullptr, nullptr, true);
    if (diag < 0) return diag;
    int next;
    while ((next = GroupIterNext(&iterator)) > 0) scores.emplace_back(iterator.row.groupName, function(&iterator.row, context));
    GroupIterEnd(&iterator);
    // An iteration error is returned before any score is written.
    if (next < 0) return next;
    for (const auto &[name, score] : scores) {
        // The row is found by the same hash ActualAdd stored, the CRC-32 of the lowercased name,
        // together with the exact name.
        tSqlText sql("UPDATE fgl SET score=%ld WHERE hash=%lu AND groupName=%Q;", score,
                     (unsigned long)Crc32StringLower(name.c_str()), name.c_str());
        if (!sql.text) {
            LogMessage(actual->log, "%s.\n", DiagText(E_OUT_OF_MEMORY));
            return E_OUT_OF_MEMORY;
        }
        if ((diag = DbExec(&actual->list.db, sql.text)) < 0) return diag;
    }
    return E_OK;
}

tDiag ActualForEachActive(tActualList *actual, tActualGroupFn function, void *context) {
    // The total is fetched first, so the function gets its 0-based index together with the count,
    // such as index 4 of 20.
    long activeCount = ActualActiveCount(actual);
    if (activeCount < 0) return (tDiag)activeCount;
    tGroupListIterator iterator;
    tDiag diag = GroupIterStart(&iterator, &actual->list, true, 0, nullptr, "score", true);
    if (diag < 0) return diag;
    // E_NO_ACTIVE_GROUPS is returned only when no row came. Otherwise the result is the function's
    // last result, or an iteration error, or the failing result that stopped the walk after it was
    // logged.
    tDiag result = E_NO_ACTIVE_GROUPS;
    for (long index = 0;; index++) {
        int next = GroupIterNextUnlessShutdown(&iterator);
        if (next <= 0) {
            if (next < 0) result = next;
            break;
        }
        result = function(&iterator.row, context, index, activeCount);
        if (result < 0) {
            LogMessage(actual->log, "Error when processing group %s: %s.\n", iterator.row.groupName.c_str(),
                       DiagText(result));
            break;
        }
    }
    GroupIterEnd(&iterator);
    return result;
}

long ActualActiveCount(tActualList *actual) {
    // A negative count is a diag value and is not cached, so the next call tries again.
    if (actual->activeCount < 0) {
        long count = GroupCount(&actual->list, true);
        if (count < 0) return count;
        actual->activeCount = count;
    }
    return actual->activeCount;
}

long ActualCount(tActualList *actual) { return GroupCount(&actual->list, false); }

void ActualListStates(tActualList *actual, bool allGroups) {
    tGroupListIterator iterator;
    if (GroupIterStart(&iterator, &actual->list, !allGroups, 0, nullptr, "groupName", true) < 0) return;
    while (GroupIterNext(&iterator) > 0) {
        const tGroupRow &row = iterator.row;
        bool active = (row.flags & GF_ACTIVE) != 0;
        // allGroups false prints only the active groups; true prints only the inactive ones.
        if (active == allGroups) continue;
        char state = active ? 'A' : '-';
        if (row.rangeLow == 0 && row.rangeHigh == 0) {
            LogMessage(actual->log, "-\t%c\t%s - - -\n", state, row.groupName.c_str());
            continue;
        }
        char posting = (row.flags & GF_MODERATED) ? 'm' : (row.flags & GF_POSTING) ? 'y' : 'n';
        // The count is high minus low plus one, such as 3000 and 1200 giving 1801; "m" takes
        // precedence over "y".
        LogMessage(actual->log, "%ld\t%c\t%s %ld %ld %c\n", row.rangeHigh - row.rangeLow + 1, state,
                   row.groupName.c_str(), row.rangeHigh, row.rangeLow, posting);
    }
    GroupIterEnd(&iterator);
}

static int RemoveFile(const char *path, void *context) {
    // Returns 0 in every case so that the walk goes on, and records each failed removal in the
    // flag.
    if (FileRemove(path) != 0) *static_cast<bool *>(context) = false;
    return 0;
}

tDiag ActualDirectoryDelete() {
    bool allGone = true;
    (void)DirWalk(ACTUAL_DIRECTORY, nullptr, DW_UNLISTABLE_OK, RemoveFile, &allGone);
    // A directory that is already missing (ENOENT) counts as deleted; E_ERRNO means some file or
    // the directory itself stayed.
    if (DirectoryRemove(ACTUAL_DIRECTORY) != 0 && errno != ENOENT) allGone = false;
    return allGone ? E_OK : E_ERRNO;
}
