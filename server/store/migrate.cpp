#include "server/store/migrate.h"

#include "lib/crc32.h"
#include "lib/files.h"
#include "server/store/articles.h"
#include "server/store/group_name.h"
#include "server/store/grouplist.h"
#include "server/store/indices.h"
#include "server/store/milist.h"
#include "server/store/newsrc.h"
#include "server/store/serv_refs.h"
#include "server/store/sqltext.h"
#include "server/store/store_deps.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

// The tables of the targets, without the indexes that follow the bulk
// insert.
const char *const ASYNC_TABLE =
    "CREATE TABLE agst (handle INTEGER UNIQUE,groupName TEXT,number INTEGER,msgId TEXT,bytes INTEGER,subject "
    "TEXT);";
const char *const MIL_TABLE = "CREATE TABLE mil (addTimeSecs INTEGER,msgId TEXT,hash INTEGER);";
const char *const GROUPS_TABLE =
    "CREATE TABLE fgl (addTimeSecs INTEGER,groupName TEXT PRIMARY KEY COLLATE NOCASE,hash INTEGER,"
    "description TEXT,articlesGot INTEGER,kiloBytesGot INTEGER,lastGotSecs INTEGER,lastGroupSecs INTEGER,"
    "lastOverviewSecs INTEGER,flags INTEGER,rangeLow INTEGER,rangeHigh INTEGER,score INTEGER,serverId INTEGER);";
const char *const ARTICLES_TABLE =
    "CREATE TABLE articles (number INTEGER PRIMARY KEY,subject TEXT,fromWho TEXT,dateString TEXT,msgId TEXT,"
    "hash INTEGER,refs TEXT,bytes INTEGER,lines INTEGER,xrefs TEXT,servRefs TEXT,flags INTEGER,"
    "dateSecs INTEGER);";

// Articles between two progress dots, and dots per line.
constexpr long ARTICLES_PER_DOT = 1000;
constexpr int DOTS_PER_LINE = 50;

// The scratch file may hold a large index: give its transaction a page
// cache of 64 MiB so that the rows are written out once.
const char *const SCRATCH_PRAGMAS = "PRAGMA cache_size=-65536;";

// Executes a statement made with %Q; E_OUT_OF_MEMORY ("%s.\n") when it cannot
// be made.
tDiag ExecText(tDb *db, const tSqlText &sql, const char *tolerated = nullptr) {
    if (!sql.text) {
        LogMessage(db->log, "%s.\n", DiagText(E_OUT_OF_MEMORY));
        return E_OUT_OF_MEMORY;
    }
    return tolerated ? DbExecTolerant(db, sql.text, tolerated) : DbExec(db, sql.text);
}

// "Indexing %s\n" and the statement that builds the index.
tDiag BuildIndex(tDb *db, const char *what, const char *sql) {
    LogMessage(db->log, "Indexing %s\n", what);
    return DbExec(db, sql);
}

// A duplicate of a row with a unique column (a group listed twice under two
// spellings) keeps the first; SQLite words the failure in one of these ways
// depending on its version.
tDiag ExecKeepingFirst(tDb *db, const tSqlText &sql) {
    tDiag diag = ExecText(db, sql, "UNIQUE constraint failed");
    if (diag != E_OK && sql.text) diag = DbExecTolerant(db, sql.text, "not unique");
    return diag;
}

// The CRC-32 of a text that is not NUL-terminated.
unsigned long Hash(std::string_view text) { return ~Crc32Update(text.data(), text.size(), 0xFFFFFFFFu); }

// True when text is already in the canonical form ServRefsFormat writes:
// " <server>:<number>" per reference, numbers without leading zeros, or
// nothing. Such a text (when it fits the 1024 bytes every reader allows) is
// stored as it is, without a parse and a format.
bool CanonicalServRefs(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        if (text[i++] != ' ') return false;
        for (int part = 0; part < 2; part++) {
            size_t start = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
            size_t digits = i - start;
            if (digits == 0 || digits > 18 || (digits > 1 && text[start] == '0')) return false;
            if (part == 0 && (i >= text.size() || text[i++] != ':')) return false;
        }
    }
    return true;
}

// One older index into the scratch database, then renamed to target.
tDiag MigrateOneIndex(const std::string &group, const std::string &target, tLog *log) {
    LogMessage(log, "Migrating %s\n", group.c_str());
    tLegacyReader *reader = new tLegacyReader;
    std::string oldPath = std::string(LEGACY_INDEX_DIRECTORY) + "/" + group;
    tDiag diag = LegacyReaderOpen(reader, oldPath.c_str(), log);
    if (diag != E_OK) {
        LogMessage(log, "Cannot access group: %s.\n", DiagText(diag));
        delete reader;
        return diag;
    }
    tDb db;
    diag = ScratchOpen(&db, log, ARTICLES_TABLE);
    sqlite3_stmt *insert = nullptr;
    if (diag == E_OK) diag = DbPrepare(&db, "INSERT INTO articles VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'',?10,?11,?12);",
                                       &insert);
    LogDotsInit(log, DOTS_PER_LINE);
    long count = 0;
    tLegacyArticle a;
    std::string date;
    char refs[1024];
    int r = 0;
    while (diag == E_OK && (r = LegacyReadArticle(reader, &a)) > 0) {
        // The references are checked and written in their canonical form.
        std::string_view servRefs = a.servRefs;
        if (servRefs.size() >= sizeof refs || !CanonicalServRefs(servRefs)) {
            tServRefs parsed;
            const char *end = nullptr;
            diag = ServRefsParse(&parsed, a.servRefs.data(), &end);
            if (diag == E_OK) diag = ServRefsFormat(&parsed, refs, sizeof refs);
            ServRefsClear(&parsed);
            servRefs = refs;
        }
        if (diag != E_OK) {
            LogMessage(log, "Line %ld of %s has bad server references: %s.\n", reader->lineNumber, oldPath.c_str(),
                       DiagText(diag));
            break;
        }
        long dateSecs = a.dateSecs;
        if (dateSecs <= 0) {
            date.assign(a.date);
            time_t t = StoreParseDate(date.c_str());
            dateSecs = t > 0 ? (long)t : (long)time(nullptr);
        }
        sqlite3_bind_int64(insert, 1, a.number);
        sqlite3_bind_text(insert, 2, a.subject.data(), (int)a.subject.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, a.from.data(), (int)a.from.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, a.date.data(), (int)a.date.size(), SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, a.msgId.data(), (int)a.msgId.size(), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 6, (sqlite3_int64)Hash(a.msgId));
        sqlite3_bind_text(insert, 7, a.references.data(), (int)a.references.size(), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 8, a.bytes);
        sqlite3_bind_int64(insert, 9, a.lines);
        sqlite3_bind_text(insert, 10, servRefs.data(), (int)servRefs.size(), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 11, a.flags & ART_STORED_FLAGS);
        sqlite3_bind_int64(insert, 12, dateSecs);
        int step = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (step != SQLITE_DONE) {
            // A number given twice is the usual cause.
            LogMessage(log, "Cannot insert article %ld of %s: %s\n", a.number, oldPath.c_str(), sqlite3_errmsg(db.db));
            diag = DbFailure(step);
            break;
        }
        if (++count % ARTICLES_PER_DOT == 0) LogDotChar(log);
    }
    if (diag == E_OK && r < 0) diag = r;
    if (insert) (void)DbFinalize(&db, insert);
    LegacyReaderClose(reader);
    delete reader;
    if (diag == E_OK) diag = BuildIndex(&db, group.c_str(), "CREATE INDEX byHash ON articles (hash);");
    if (db.db) return ScratchFinish(&db, target.c_str(), diag);
    return diag;
}

// One older newsrc file into the scratch database, then renamed to target.
tDiag MigrateOneNewsrc(const std::string &name, const std::string &target, tLog *log) {
    LogMessage(log, "Migrating %s\n", name.c_str());
    tLegacyReader *reader = new tLegacyReader;
    std::string oldPath = std::string(LEGACY_NEWSRC_DIRECTORY) + "/" + name;
    tDiag diag = LegacyReaderOpen(reader, oldPath.c_str(), log);
    tDb db;
    if (diag == E_OK) diag = ScratchOpen(&db, log, newsrcSchema);
    tLegacyNewsrcGroup *g = nullptr;
    int r = 0;
    std::string hex;
    while (diag == E_OK && (r = LegacyReadNewsrc(reader, &g)) > 0) {
        // Each range as two words, low then high, "%08lX" each.
        hex.clear();
        for (int32_t i = 0; i < NumbersRanges(&g->numbers); i++) {
            const tRange *range = NumbersRange(&g->numbers, i);
            char words[20];
            snprintf(words, sizeof words, "%08lX%08lX", (unsigned long)range->low, (unsigned long)range->high);
            hex += words;
        }
        std::string groupName(g->name);
        diag = ExecKeepingFirst(&db, tSqlText("INSERT  INTO grs VALUES(%ld,%Q,0,X'%s');", g->lastExploreSecs,
                                              groupName.c_str(), hex.c_str()));
    }
    if (diag == E_OK && r < 0) diag = r;
    LegacyReaderClose(reader);
    delete reader;
    if (db.db) return ScratchFinish(&db, target.c_str(), diag);
    return diag;
}

// Removes the files of directory and the directory. What cannot be removed
// (a subdirectory someone put there) is named in the log and stays: every
// store is converted by then, and the removal with -D reports what is left.
void RemoveOldDirectory(const char *directory, tLog *log) {
    std::vector<std::string> names;
    if (DirectoryNames(directory, &names) == 0) {
        for (const std::string &name : names) (void)FileRemove((std::string(directory) + "/" + name).c_str());
    }
    if (FileKindOf(directory) == FILE_DIRECTORY && DirectoryRemove(directory) != 0)
        LogMessage(log, "Could not remove the '%s' directory: %s.\n", directory, strerror(errno));
}

}  // namespace

tDiag ScratchOpen(tDb *db, tLog *log, const char *createSql) {
    if (DbDelete(SCRATCH_PATH, true) != E_OK) {
        LogMessage(log, "Could not remove %s: %s.\n", SCRATCH_PATH, strerror(errno));
        return E_ERRNO;
    }
    // The scratch database belongs to the migration's one thread: its
    // connection goes without SQLite's per-call locking, which costs a
    // tenth of a bulk insert. Otherwise it is opened as DbOpen does.
    db->log = log;
    db->db = nullptr;
    db->name = strdup(SCRATCH_PATH);
    if (!db->name) return E_OUT_OF_MEMORY;
    int rc = sqlite3_open_v2(SCRATCH_PATH, &db->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        LogMessage(log, "Cannot open %s: %s\n", SCRATCH_PATH, db->db ? sqlite3_errmsg(db->db) : sqlite3_errstr(rc));
        DbClose(db);
        return E_SQL_FAILED;
    }
    tDiag diag = DbExec(db, "BEGIN;");
    if (diag == E_OK) diag = DbExec(db, SCRATCH_PRAGMAS);
    if (diag == E_OK && createSql) diag = DbExec(db, createSql);
    if (diag != E_OK) DbClose(db);
    return diag;
}

tDiag ScratchFinish(tDb *db, const char *target, tDiag status) {
    if (status != E_OK) {
        DbClose(db);
        return status;
    }
    tLog *log = db->log;
    long lossesBefore = DbLosses(db);
    tDiag diag = DbCommitClose(db);
    if (diag == E_OK && DbLosses(db) != lossesBefore) diag = E_DISK_WRITE;
    if (diag != E_OK) return diag;
    if (FileRename(SCRATCH_PATH, target) != 0) {
        LogMessage(log, "Could not rename %s to %s: %s.\n", SCRATCH_PATH, target, strerror(errno));
        return E_ERRNO;
    }
    return E_OK;
}

tDiag MigrateAsyncQueue(const std::vector<tLegacyAsyncGet> *queue, tLog *log) {
    // An empty queue needs no file: the queue store removes an empty one
    // anyway.
    if (FileExists(ASYNC_STORE_PATH) || queue->empty()) return E_OK;
    tDb db;
    tDiag diag = ScratchOpen(&db, log, ASYNC_TABLE);
    for (size_t i = 0; diag == E_OK && i < queue->size(); i++) {
        const tLegacyAsyncGet &g = (*queue)[i];
        diag = ExecText(&db, tSqlText("INSERT INTO agst VALUES(%ld,%Q,%ld,%Q,%ld,%Q);", g.handle, g.groupName.c_str(),
                                      g.number, g.msgId.c_str(), g.bytes, g.subject.c_str()));
    }
    if (db.db) return ScratchFinish(&db, ASYNC_STORE_PATH, diag);
    return diag;
}

tDiag MigrateMsgIdList(const char *oldPath, const char *target, tLog *log) {
    if (FileExists(target)) return E_OK;
    tLegacyReader *reader = new tLegacyReader;
    tDiag diag = LegacyReaderOpen(reader, oldPath, log);
    if (diag == E_FILE_MISSING) {
        delete reader;
        return E_OK;
    }
    tDb db;
    if (diag == E_OK) diag = ScratchOpen(&db, log, MIL_TABLE);
    long started = (long)time(nullptr);
    std::string_view line;
    std::string msgId;
    int r = 0;
    while (diag == E_OK && (r = LegacyReadMsgId(reader, &line)) > 0) {
        msgId.assign(line);
        diag = ExecText(&db, tSqlText("INSERT INTO mil VALUES(%ld,%Q,%lu);", started, msgId.c_str(), Hash(line)));
    }
    if (diag == E_OK && r < 0) diag = r;
    LegacyReaderClose(reader);
    delete reader;
    if (diag == E_OK) diag = BuildIndex(&db, target, "CREATE INDEX byHash ON mil (hash);");
    if (db.db) return ScratchFinish(&db, target, diag);
    return diag;
}

tDiag MigrateGroupList(const std::vector<tLegacyGroup> *groups, tLog *log, bool *created) {
    *created = false;
    if (FileExists(GROUP_LIST_PATH)) return E_OK;
    tDb db;
    tDiag diag = ScratchOpen(&db, log, GROUPS_TABLE);
    for (size_t i = 0; diag == E_OK && i < groups->size(); i++) {
        const tLegacyGroup &g = (*groups)[i];
        diag = ExecKeepingFirst(&db, tSqlText("INSERT  INTO fgl VALUES(%ld,%Q,%lu,NULL,0,0,0,0,0,%d,%ld,%ld,0,%ld);", 0L,
                                              g.name.c_str(), (unsigned long)Crc32StringLower(g.name.c_str()),
                                              g.active ? 1 : 0, 0L, 0L, 0L));
    }
    if (diag == E_OK) diag = BuildIndex(&db, GROUP_LIST_PATH, "CREATE INDEX byHash ON fgl (hash);");
    if (db.db) diag = ScratchFinish(&db, GROUP_LIST_PATH, diag);
    *created = diag == E_OK;
    return diag;
}

tDiag MigratePopularity(const std::vector<tLegacyPopular> *popular, tLog *log) {
    tDb db;
    tDiag diag = DbOpen(&db, GROUP_LIST_PATH, log, nullptr);
    for (size_t i = 0; diag == E_OK && i < popular->size(); i++) {
        const tLegacyPopular &p = (*popular)[i];
        diag = ExecText(&db, tSqlText("UPDATE fgl SET articlesGot=%d,kiloBytesGot=%ld,lastGotSecs=%ld,lastGroupSecs=%ld "
                                      "WHERE hash=%lu AND groupName=%Q;",
                                      (int)p.articlesGot, p.kiloBytesGot, p.lastGotSecs, p.lastGroupSecs,
                                      (unsigned long)Crc32StringLower(p.name.c_str()), p.name.c_str()));
    }
    if (db.db) {
        long lossesBefore = DbLosses(&db);
        if (diag == E_OK) {
            diag = DbCommitClose(&db);
            if (diag == E_OK && DbLosses(&db) != lossesBefore) diag = E_DISK_WRITE;
        } else {
            DbClose(&db);
        }
    }
    if (diag != E_OK) {
        LogMessage(log, "Erasing the full group list.\n");
        (void)DbDelete(GROUP_LIST_PATH, true);
    }
    return diag;
}

tDiag MigrateIndexes(tLog *log) {
    if (CreateDirectoryChecked(INDEX_DIRECTORY, log) != E_OK) return E_CANNOT_CREATE_DIR;
    std::vector<std::string> groups;
    if (LegacyFileNames(LEGACY_INDEX_DIRECTORY, &groups) != E_OK) {
        LogMessage(log, "Cannot access group: %s.\n", strerror(errno));
        return E_ERRNO;
    }
    int unusable = 0;
    for (const std::string &group : groups) {
        if (group[0] == ' ') continue;
        // A name that can be no group would give an index nobody can open.
        std::string target;
        if (GroupNameInvalid(group.c_str()) || strcasecmp(group.c_str(), "async") == 0 ||
            IndexPath(group.c_str(), &target) != E_OK) {
            LogMessage(log, "Skipping %s: not a valid group name.\n", group.c_str());
            unusable++;
            continue;
        }
        if (FileExists(target.c_str())) continue;
        if (tDiag diag = MigrateOneIndex(group, target, log); diag != E_OK) return diag;
    }
    // What could not be migrated stays for the user to look at.
    if (unusable > 0) {
        LogMessage(log, "Keeping the '%s' directory: %d file(s) in it were not migrated.\n", LEGACY_INDEX_DIRECTORY,
                   unusable);
        return E_OK;
    }
    RemoveOldDirectory(LEGACY_INDEX_DIRECTORY, log);
    return E_OK;
}

tDiag MigrateNewsrcs(tLog *log) {
    if (CreateDirectoryChecked(NEWSRC_DIRECTORY, log) != E_OK) return E_CANNOT_CREATE_DIR;
    std::vector<std::string> names;
    if (LegacyFileNames(LEGACY_NEWSRC_DIRECTORY, &names) != E_OK) {
        LogMessage(log, "Cannot list the '%s' directory: %s.\n", LEGACY_NEWSRC_DIRECTORY, strerror(errno));
        return E_ERRNO;
    }
    for (const std::string &name : names) {
        std::string target;
        if (FindFileNoCase(NEWSRC_DIRECTORY, name.c_str(), JOURNAL_SUFFIX, &target)) continue;
        if (tDiag diag = MigrateOneNewsrc(name, target, log); diag != E_OK) return diag;
    }
    RemoveOldDirectory(LEGACY_NEWSRC_DIRECTORY, log);
    return E_OK;
}

tDiag MigrateStores(const tLegacyStores *stores, tLog *log) {
    tDiag diag = MigrateAsyncQueue(&stores->queue, log);
    if (diag != E_OK) return diag;
    LogMessage(log, "Async gets migration done.\n");

    diag = MigrateMsgIdList(LEGACY_HIDDEN_PATH, MilPath(MIL_HIDDEN), log);
    if (diag != E_OK) return diag;
    LogMessage(log, "Hidden article list migration done.\n");
    diag = MigrateMsgIdList(LEGACY_RETRIEVED_PATH, MilPath(MIL_RETRIEVED), log);
    if (diag != E_OK) return diag;
    LogMessage(log, "Retrieved article list migration done.\n");

    bool groupListCreated = false;
    diag = MigrateGroupList(&stores->groups, log, &groupListCreated);
    if (diag != E_OK) return diag;
    LogMessage(log, "Full group list migration done.\n");
    if (groupListCreated) {
        diag = MigratePopularity(&stores->popular, log);
        if (diag != E_OK) return diag;
    }
    LogMessage(log, "Popular groups migration done.\n");

    diag = MigrateIndexes(log);
    if (diag != E_OK) return diag;
    LogMessage(log, "Article database migration done.\n");

    diag = MigrateNewsrcs(log);
    if (diag != E_OK) return diag;
    LogMessage(log, "Newsrc migration done.\n");
    return E_OK;
}
