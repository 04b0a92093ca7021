/*
 * Wraps each SQLite connection of the store in one long transaction: DbOpen begins it, statements
 * run through DbExecTolerant, and DbCommit or DbCheckpoint end it at chosen points. A failing
 * statement may find that SQLite has dropped the open transaction. In that case DbAfterFailure
 * counts a loss in tDb::losses and begins a new transaction, and DbCommit and callers compare loss
 * counts to learn that work vanished. Preparing, finalizing and one-value selects log failures in
 * fixed words and map them to tDiag values; DbDelete removes a database file with its journal.
 */
#include "server/store/db.h"

#include "lib/files.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Null-terminated list with the journal exclusion placed before the catch-all.
const char *const dbDatasetPatterns[3] = {"!*-journal", "*", nullptr};

// Ignores the failure count, so every pause is the same DB_COMMIT_PAUSE_MS; ten attempts wait at
// most nine pauses, 4.5 seconds in all.
static void SleepBetweenCommits(int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(DB_COMMIT_PAUSE_MS));
}

void (*dbRetrySleep)(int failures) = SleepBetweenCommits;

tDiag DbOpen(tDb *db, const char *path, tLog *log, const char *createSql) {
    db->log = log;
    db->db = nullptr;
    // Copied first: an out-of-memory return leaves db->db null, and every later path either keeps
    // the copy in the open tDb or frees it.
    db->name = strdup(path);
    if (!db->name) return E_OUT_OF_MEMORY;
    sqlite3 *conn = nullptr;
    int rc = sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // When sqlite3_open_v2 could not even allocate a connection, only the result code can be
        // turned into text.
        const char *msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
        if (FileStat(path, nullptr) == 0)
            LogMessage(log, "File %s exists, but cannot be opened: %s.\n", path, msg);
        else
            LogMessage(log, "Cannot open %s: %s\n", path, msg);
        sqlite3_close(conn);
        free(db->name);
        db->name = nullptr;
        return E_SQL_FAILED;
    }
    db->db = conn;
    // The long transaction is begun before the schema runs, so the CREATE statements become part
    // of the first commit.
    tDiag diag = DbExec(db, "BEGIN;");
    if (diag == E_OK && createSql) {
        // sqlite3_exec stops at the first failing statement, so on an existing file the error from
        // the first CREATE ends the script and is accepted.
        diag = DbExecTolerant(db, createSql, "already exists");
        if (diag != E_OK) (void)DbCommitClose(db);
        return diag;
    }
    if (diag != E_OK) DbClose(db);
    return diag;
}

tDiag DbExecTolerant(tDb *db, const char *sql, const char *tolerated) {
    // The connection's mutex keeps another thread's statement from running
    // between this one and the look at the transaction after a failure.
    sqlite3_mutex *mutex = db->db ? sqlite3_db_mutex(db->db) : nullptr;
    if (mutex) sqlite3_mutex_enter(mutex);
    // Read before the statement runs: only a transaction that was open beforehand and is gone
    // afterwards counts as lost.
    bool inTransaction = DbInTransaction(db);
    char *err = nullptr;
    int rc = sqlite3_exec(db->db, sql, nullptr, nullptr, &err);
    tDiag diag = E_OK;
    if (rc != SQLITE_OK) {
        const char *msg = err ? err : sqlite3_errstr(rc);
        diag = E_SQL_FAILED;
        // Tolerated failures are neither logged nor checked for a lost transaction.
        if (tolerated && strstr(msg, tolerated)) {
            diag = E_OK;
        } else {
            LogMessage(db->log, "Execution of '%.1000s' in %s failed: %.1000s\n", sql, db->name, msg);
            (void)DbAfterFailure(db, inTransaction);
        }
        sqlite3_free(err);
    }
    if (mutex) sqlite3_mutex_leave(mutex);
    return diag;
}

long DbLosses(const tDb *db) { return db->losses.load(); }

bool DbInTransaction(const tDb *db) { return db->db && !sqlite3_get_autocommit(db->db); }

bool DbAfterFailure(tDb *db, bool inTransaction) {
    // False when no transaction was open before, the connection is closed, or SQLite kept the
    // transaction; only a vanished one counts.
    if (!inTransaction || !db->db || DbInTransaction(db)) return false;
    db->losses++;
    LogMessage(db->log, "Changes to %s since the last commit were lost: %s.\n", db->name, sqlite3_errmsg(db->db));
    char *err = nullptr;
    // True is returned even if BEGIN fails: the loss happened, and the connection stays in
    // autocommit until DbCheckpoint begins again.
    if (sqlite3_exec(db->db, "BEGIN;", nullptr, nullptr, &err) != SQLITE_OK) {
        LogMessage(db->log, "Execution of '%.1000s' in %s failed: %.1000s\n", "BEGIN;", db->name,
                   err ? err : "?");
        sqlite3_free(err);
    }
    return true;
}

tDiag DbFailure(int sqliteResult) {
    // Extended result codes keep the primary code in the low byte: SQLITE_IOERR_WRITE (778) gives
    // 778 & 0xff = 10, SQLITE_IOERR, hence E_DISK_WRITE.
    int primary = sqliteResult & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_IOERR ? E_DISK_WRITE : E_SQL_FAILED;
}

tDiag DbExec(tDb *db, const char *sql) { return DbExecTolerant(db, sql, nullptr); }

tDiag DbCommit(tDb *db) {
    tDiag diag = E_OK;
    if (db->db && !DbInTransaction(db)) return E_OK;  // nothing to commit
    // Snapshot that tells a commit whose transaction was rolled back apart from an ordinary failed
    // one, such as a busy database.
    long losses = DbLosses(db);
    for (int attempt = 1; attempt <= DB_COMMIT_ATTEMPTS; attempt++) {
        diag = DbExec(db, "COMMIT;");
        if (DbLosses(db) != losses) {
            // The failed commit took the transaction with it: end the one
            // begun in its place, and report the loss.
            if (DbInTransaction(db)) (void)DbExec(db, "COMMIT;");
            return E_DISK_WRITE;
        }
        if (diag == E_OK) {
            // Example: two failures and then a success log "after 2 failures" and return E_OK.
            if (attempt > 1) LogMessage(db->log, "Commit succeeded after %d failures.\n", attempt - 1);
            break;
        }
        // No pause after the last attempt; a tenth failure returns that attempt's diagnosis.
        if (attempt < DB_COMMIT_ATTEMPTS) dbRetrySleep(attempt);
    }
    return diag;
}

tDiag DbCheckpoint(tDb *db) {
    // Under the connection's mutex: no other thread's statement runs
    // between the look at the transaction, the commit and the new begin.
    sqlite3_mutex *mutex = db->db ? sqlite3_db_mutex(db->db) : nullptr;
    if (mutex) sqlite3_mutex_enter(mutex);
    // Without a transaction (one lost that could not be begun again) the
    // changes since were committed one by one: begin anew.
    tDiag diag = db->db && !DbInTransaction(db) ? DbExec(db, "BEGIN;") : DbExec(db, "COMMIT; BEGIN;");
    if (mutex) sqlite3_mutex_leave(mutex);
    return diag;
}

void DbClose(tDb *db) {
    if (db->db) {
        // Statements left open would make sqlite3_close fail; the store
        // finalizes its own, so a failure here is worth a line.
        int rc = sqlite3_close(db->db);
        if (rc != SQLITE_OK) {
            LogMessage(db->log, "Could not close database %s (%d)\n", db->name, rc);
            sqlite3_close_v2(db->db);  // let SQLite finish when the statements go
        }
        db->db = nullptr;
    }
    free(db->name);
    db->name = nullptr;
}

tDiag DbCommitClose(tDb *db) {
    tDiag diag = DbCommit(db);
    DbClose(db);
    return diag;
}

tDiag DbPrepare(tDb *db, const char *sql, sqlite3_stmt **statement) {
    *statement = nullptr;
    // Length -1 lets SQLite read up to the terminating null; on failure the statement is finalized
    // and then nulled for the caller.
    if (sqlite3_prepare_v2(db->db, sql, -1, statement, nullptr) == SQLITE_OK) return E_OK;
    LogMessage(db->log, "Cannot prepare database query '%s' on %s: %s\n", sql, db->name, sqlite3_errmsg(db->db));
    sqlite3_finalize(*statement);
    *statement = nullptr;
    return E_SQL_FAILED;
}

tDiag DbFinalize(tDb *db, sqlite3_stmt *statement) {
    int rc = sqlite3_finalize(statement);
    if (rc == SQLITE_OK) return E_OK;
    LogMessage(db->log, "Cannot finalize request on %s: %s (%d)\n", db->name, sqlite3_errmsg(db->db), rc);
    return E_SQL_FAILED;
}

tDiag DbSelectInt(tDb *db, const char *table, const char *expression, long *value) {
    char sql[256];
    *value = 0;
    // Both names are pasted in unquoted, so callers pass SQL fragments; n is the full length
    // snprintf wanted, and 256 or more means the text was cut.
    int n = snprintf(sql, sizeof sql, "SELECT %s FROM %s;", expression, table);
    if (n < 0 || n >= (int)sizeof sql) return E_SQL_FAILED;
    sqlite3_stmt *st;
    tDiag diag = DbPrepare(db, sql, &st);
    if (diag != E_OK) return diag;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        *value = (long)sqlite3_column_int64(st, 0);
    else if (rc == SQLITE_DONE)
        diag = E_TREE_NOT_FOUND;
    else
        diag = E_SQL_FAILED;
    // A failing step is reported again by finalize, with SQLite's message.
    tDiag fin = DbFinalize(db, st);
    // A finalize failure wins; otherwise the step's outcome is returned.
    return fin != E_OK ? fin : diag;
}

tDiag DbCount(tDb *db, const char *table, long *count) {
    tDiag diag = DbSelectInt(db, table, "count()", count);
    // No row is read as zero, so only real failures reach the caller.
    if (diag == E_TREE_NOT_FOUND) {
        *count = 0;
        diag = E_OK;
    }
    return diag;
}

static tDiag RemoveIfPresent(const char *path) { return FileRemove(path) == 0 ? E_OK : E_ERRNO; }

tDiag DbDelete(const char *path, bool withJournal) {
    // The main file's result takes precedence; the journal's failure is reported only when the
    // main file was removed.
    tDiag diag = RemoveIfPresent(path);
    if (withJournal) {
        char journalPath[4096];
        int n = snprintf(journalPath, sizeof journalPath, "%s-journal", path);
        // This check comes after the main file has already been removed.
        if (n < 0 || n >= (int)sizeof journalPath) return E_PATH_TOO_LONG;
        tDiag j = RemoveIfPresent(journalPath);
        if (diag == E_OK) diag = j;
    }
    return diag;
}
