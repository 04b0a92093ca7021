#include "server/store/milist.h"

#include "lib/crc32.h"
#include "server/store/sqltext.h"

#include <sqlite3.h>

#include <ctime>
#include <string>

namespace {

const char *const MIL_SCHEMA =
    "CREATE TABLE mil (addTimeSecs INTEGER,msgId TEXT,hash INTEGER);CREATE INDEX byHash ON mil (hash);";
const char *const ASYNC_SCHEMA =
    "CREATE TABLE agst (handle INTEGER UNIQUE,groupName TEXT,number INTEGER,msgId TEXT,bytes INTEGER,subject "
    "TEXT);";

// Counts the rows of table, commits and closes; an empty file is removed.
void CloseRemovingEmpty(tDb *db, const char *table) {
    if (!db->db) return;
    std::string path = db->name ? db->name : "";
    long rows = -1;
    if (DbCount(db, table, &rows) != E_OK) rows = -1;
    (void)DbCommitClose(db);
    if (rows == 0 && !path.empty()) (void)DbDelete(path.c_str(), true);
}

const char *Text(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text ? (const char *)text : "";
}

}  // namespace

const char *MilPath(int which) { return which == MIL_HIDDEN ? "etc/hidden.sq3" : "etc/retrievd.sq3"; }

tDiag MilOpen(int which, tMil *mil, tLog *log) {
    mil->which = which;
    return DbOpen(&mil->db, MilPath(which), log, MIL_SCHEMA);
}

tDiag MilAdd(tMil *mil, const char *msgId) {
    tSqlText sql("INSERT INTO mil VALUES(%ld,%Q,%lu);", (long)time(nullptr), msgId,
                 (unsigned long)Crc32String(msgId));
    if (!sql.text) return E_OUT_OF_MEMORY;
    return DbExec(&mil->db, sql.text);
}

int MilFind(tMil *mil, const char *msgId) {
    tSqlText sql("SELECT addTimeSecs FROM mil WHERE hash=%lu AND msgId=%Q;", (unsigned long)Crc32String(msgId),
                 msgId);
    if (!sql.text) {
        if (mil->db.log) LogMessage(mil->db.log, "%s.\n", DiagText(E_OUT_OF_MEMORY));
        return E_OUT_OF_MEMORY;
    }
    sqlite3_stmt *statement = nullptr;
    if (DbPrepare(&mil->db, sql.text, &statement) != E_OK) return E_SQL_FAILED;
    int step = sqlite3_step(statement);
    int found = step == SQLITE_ROW ? 1 : step == SQLITE_DONE ? 0 : E_SQL_FAILED;
    if (DbFinalize(&mil->db, statement) != E_OK) return E_SQL_FAILED;
    return found;
}

long MilCount(tMil *mil) {
    if (tDiag d = DbCheckpoint(&mil->db); d != E_OK) return d;
    long rows = 0;
    if (tDiag d = DbCount(&mil->db, "mil", &rows); d != E_OK) return d;
    return rows;
}

void MilClose(tMil *mil) { CloseRemovingEmpty(&mil->db, "mil"); }

tDiag AsyncStoreOpen(tAsyncStore *store, tLog *log, long *nextHandle, tAsyncStoreRowFn rowFn, void *context) {
    if (tDiag d = DbOpen(&store->db, ASYNC_STORE_PATH, log, ASYNC_SCHEMA); d != E_OK) return d;
    long highest = 0, rows = 0;
    tDiag d = DbSelectInt(&store->db, "agst", "max(handle)", &highest);
    if (d == E_OK) d = DbCount(&store->db, "agst", &rows);
    if (d != E_OK) {
        DbClose(&store->db);
        return d;
    }
    if (highest >= *nextHandle) *nextHandle = highest + 1;
    if (log) LogMessage(log, "Remain %ld async gets to process.\n", rows);
    sqlite3_stmt *statement = nullptr;
    d = DbPrepare(&store->db, "SELECT handle,groupName,number,msgId,bytes,subject FROM agst;", &statement);
    while (d == E_OK) {
        int step = sqlite3_step(statement);
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) {
            d = E_SQL_FAILED;
            break;
        }
        tAsyncStoreRow row{sqlite3_column_int64(statement, 0), Text(statement, 1), sqlite3_column_int64(statement, 2),
                           Text(statement, 3),          sqlite3_column_int64(statement, 4), Text(statement, 5)};
        d = rowFn ? rowFn(context, &row) : E_OK;
    }
    if (tDiag f = DbFinalize(&store->db, statement); d == E_OK) d = f;
    if (d != E_OK) DbClose(&store->db);
    return d;
}

tDiag AsyncStoreAdd(tAsyncStore *store, const tAsyncStoreRow *row) {
    tSqlText sql("INSERT INTO agst VALUES(%ld,%Q,%ld,%Q,%ld,%Q);", row->handle, row->groupName, row->number,
                 row->msgId, row->bytes, row->subject);
    if (!sql.text) return E_OUT_OF_MEMORY;
    if (tDiag d = DbExec(&store->db, sql.text); d != E_OK) return d;
    return DbCheckpoint(&store->db);
}

tDiag AsyncStoreDelete(tAsyncStore *store, long handle) {
    tSqlText sql("DELETE FROM agst WHERE handle=%ld;", handle);
    if (!sql.text) return E_OUT_OF_MEMORY;
    return DbExec(&store->db, sql.text);
}

void AsyncStoreClose(tAsyncStore *store) { CloseRemovingEmpty(&store->db, "agst"); }
